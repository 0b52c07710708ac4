import './styles';
import { mountPage } from './app/mountPage';

mountPage();
