// The floor for bench/stalls.py: a minimal poll() server that answers every
// line ended by a carriage return as the gateway answers QSTATZK with no agent
// (the line, "\rOK\r", "1 0\r"), in one write, with TCP_NODELAY. It does
// nothing else, so the gateway's round trip is compared with the least any
// server on this machine needs.
//
//   poll_floor <port>      serves 127.0.0.1:<port> until killed
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int MAX_FDS = 64;

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: poll_floor <port>\n");
        return 2;
    }
    int ls = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(atoi(argv[1])));
    if (bind(ls, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(ls, 16) != 0) {
        perror("poll_floor");
        return 1;
    }
    std::array<pollfd, MAX_FDS> fds{};
    std::array<std::string, MAX_FDS> pending;
    int n = 1;
    fds[0] = {ls, POLLIN, 0};
    for (;;) {
        if (poll(fds.data(), static_cast<nfds_t>(n), -1) < 0) continue;
        for (int i = n - 1; i >= 1; --i) {
            if (!fds[i].revents) continue;
            char buf[4096];
            ssize_t got = read(fds[i].fd, buf, sizeof buf);
            if (got <= 0) {
                close(fds[i].fd);
                fds[i] = fds[n - 1];
                pending[i] = pending[n - 1];
                --n;
                continue;
            }
            pending[i].append(buf, static_cast<size_t>(got));
            std::string out;
            for (size_t cr; (cr = pending[i].find('\r')) != std::string::npos;) {
                out += pending[i].substr(0, cr) + "\rOK\r1 0\r";
                pending[i].erase(0, cr + 1);
            }
            if (!out.empty() && write(fds[i].fd, out.data(), out.size()) < 0) perror("write");
        }
        if ((fds[0].revents & POLLIN) && n < MAX_FDS) {
            int c = accept(ls, nullptr, nullptr);
            if (c >= 0) {
                setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                pending[n].clear();
                fds[n++] = {c, POLLIN, 0};
            }
        }
    }
}
