// A descriptor opened and closed within one call: closed when the scope ends,
// whichever way it ends.
#pragma once

#include <unistd.h>

struct Fd {
    int fd;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) close(fd);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
};

// A slot of one of the process-wide tables: closed when present (greater than
// 0) and marked free.
inline void close_if_open(int &fd) {
    if (fd > 0) close(fd);
    fd = 0;
}
