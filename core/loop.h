// The event loop and the connection table.
#pragma once

#include <poll.h>

void poll_clear(int max_set, struct pollfd *polll);
int poll_checkdup(int max_set, struct pollfd *polll);
int poll_ret(int fds, int max_set, struct pollfd *polll);
