// Lines of HTTP on the command ports. A browser or a web page can be made to
// send a request to port 9093 or 4998 (a form post, a cross-site request);
// its request line and header lines must never act as commands, and the body
// that follows them must never be read at all.
#pragma once

// 1 when the line (as the framer cuts it from a client's stream)
// is an HTTP request line ("<METHOD> <target> HTTP/<version>") or an HTTP
// header line ("<name>:..."), and is not a command of either language; else 0.
int is_http_line(const char *buf, int len);
