// The sheet loaded after the first screen: the flag pictures and the brands face of the icon
// font. It comes after our own rules; ours on flags outrank it by specificity, not by order.
import '@fortawesome/fontawesome-free/css/brands.css';
import 'flag-icons/css/flag-icons.css';
