import './styles';
import { mountPage } from './app/mountPage';

void mountPage();
