// The style sheet of the first screen, in cascade order: the icon font's faces that it shows,
// then our own. The flags and the brands face follow in a sheet of their own (./late), loaded
// once the first screen is drawn: the flags alone are most of the page's rules.
import '@fortawesome/fontawesome-free/css/fontawesome.css';
import '@fortawesome/fontawesome-free/css/solid.css';
import '@fortawesome/fontawesome-free/css/regular.css';
import './tokens.css';
import './base.css';
import './window.css';
import './components.css';
import './screens.css';
