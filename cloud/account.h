// Stored account credentials and the four account scripts.
#pragma once

#include <cstddef>

// A user name or password of this length or shorter counts as not set.
constexpr size_t MIN_CRED_LEN = 3;

// fbun, fbpw: 256 bytes each. Returns the enabled flag (0 when unreadable).
int read_fbcreds(char *fbun, char *fbpw);
int check_fbcreds();
int create_fbcreds();
int email_fbcreds();
int reset_fbcreds();
// args: nullptr-terminated list of arguments after the script path.
int run_python(const char *script, const char *const args[]);
