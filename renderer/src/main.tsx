import './styles';
import { askStartupQuestions } from './app/startupAnswers';

// The start-up questions go out first; the rest of the page (React and the screens) is loaded
// and run while the core answers them.
const asked = askStartupQuestions();
void import('./app/mountPage').then(({ mountPage }) => mountPage(undefined, asked));
