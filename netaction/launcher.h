// Starts a network action (lanpoke or curl) detached, returning at once.
#pragma once

void exec_eth(const char *url, int url_len);
