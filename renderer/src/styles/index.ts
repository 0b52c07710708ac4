// Every style sheet of the page, in cascade order: the icon font and flags, then our own.
import '@fortawesome/fontawesome-free/css/fontawesome.css';
import '@fortawesome/fontawesome-free/css/solid.css';
import '@fortawesome/fontawesome-free/css/regular.css';
import '@fortawesome/fontawesome-free/css/brands.css';
import 'flag-icons/css/flag-icons.css';
import './tokens.css';
import './base.css';
import './window.css';
import './components.css';
import './screens.css';
