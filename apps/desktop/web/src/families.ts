// Every screen family registers itself by importing its folder here: one line
// each, so families never edit the same file otherwise.
import './getting-in';
import './kitchen';
import './service';
import './back-office';
