// velna_web: the gateway's web console. Serves one page and a small JSON API
// on HTTP and talks to the daemon only as its web client, over the daemon's
// local socket, in the native protocol.
//
//   VELNA_WEB_PORT   TCP port to serve         (80)
//   VELNA_WEB_ADDR   address to bind           (0.0.0.0, every IPv4 address)
//   VELNA_WEB_HOSTS  further names the console answers to, separated by
//                    commas (unset: only localhost, the host name, the host
//                    name under .local, and this machine's addresses)
//   VELNA_WEB_AUTH   on: the API needs a session or a token (the default);
//                    off: anyone who reaches the console may use it
//   VELNA_WEB_PASSWORD_FILE
//                    the password's hash (/etc/velna/web/password); the API
//                    tokens' hashes are kept beside it, in "tokens"
//
// `velna_web passwd` sets the password to the line read from standard input.
//
// Runs in the daemon's working directory, so the daemon's socket and data
// files are found at ../../data as the daemon finds them.
#include <httplib.h>
#include <malloc.h>
#include <pthread.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "web/auth.h"
#include "web/console.h"
#include "web/defs.h"
#include "web/guard.h"
#include "web/library.h"
#include "web/link.h"
#include "web/serve.h"

namespace {

// Reads a port setting: all digits, 1 to 65535.
bool parse_port(const char *text, int &port) {
    if (!text || !*text || std::strlen(text) > 5) return false;
    long v = 0;
    for (const char *p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        v = v * 10 + (*p - '0');
    }
    if (v < 1 || v > 65535) return false;
    port = static_cast<int>(v);
    return true;
}

}  // namespace

// Blocks at least this large are mapped on their own (see main).
constexpr std::size_t MMAP_THRESHOLD = std::size_t{256} * 1024;

int main(int argc, char **argv) {
    vweb::AuthSettings auth;
    if (std::string error; !vweb::read_auth_settings(
            std::getenv("VELNA_WEB_AUTH"), std::getenv("VELNA_WEB_PASSWORD_FILE"), auth, error)) {
        (void)std::fprintf(stderr, "velna_web: %s\n", error.c_str());
        return 2;
    }
    if (argc == 2 && std::strcmp(argv[1], "passwd") == 0)
        return vweb::run_passwd(auth, stdin, stderr);
    if (argc != 1) {
        (void)std::fprintf(stderr, "usage: velna_web [passwd]\n");
        return 2;
    }
    // Blocks of a file's size (a body, its parsed text) are mapped and given
    // back whole when freed. The allocator's default raises this threshold
    // after the first such block is freed, and later ones then stay in its
    // arenas, where the console's memory would keep the size of its largest
    // requests.
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(MMAP_THRESHOLD));
    int port = 80;
    if (const char *p = std::getenv("VELNA_WEB_PORT"); p && !parse_port(p, port)) {
        (void)std::fprintf(stderr, "velna_web: VELNA_WEB_PORT must be a port number 1 to 65535\n");
        return 2;
    }
    std::string addr = "0.0.0.0";
    if (const char *a = std::getenv("VELNA_WEB_ADDR"); a && *a) addr = a;
    std::vector<std::string> names = vweb::default_host_names();
    if (const char *h = std::getenv("VELNA_WEB_HOSTS")) {
        std::vector<std::string> extra;
        std::string error;
        if (!vweb::parse_host_list(h, extra, error)) {
            (void)std::fprintf(stderr, "velna_web: %s\n", error.c_str());
            return 2;
        }
        names.insert(names.end(), extra.begin(), extra.end());
    }
    const vweb::HostPolicy hosts(std::move(names), vweb::is_own_address);

    // Signals are taken by one thread with sigwait, so the server is stopped
    // from ordinary code; every other thread inherits the blocked mask.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    // A browser that goes away mid-answer must not end the process.
    (void)std::signal(SIGPIPE, SIG_IGN);

    // Copies that a console stopped in the middle of a change left behind.
    const int stale = vweb::remove_stale_copies(
        {vweb::TX_CODES_PATH, vweb::SOURCE_DEFS_PATH, vweb::SINK_DEFS_PATH});
    if (stale > 0) {
        (void)std::fprintf(stderr, "velna_web: removed %d unfinished copies of the code files\n",
                           stale);
    }

    vweb::DaemonLink link(vweb::DEFAULT_SOCKET_PATH);
    vweb::ConsoleServer server;
    vweb::Gate gate(auth);
    vweb::install_console(server, link, {vweb::SOURCE_DEFS_PATH, vweb::SINK_DEFS_PATH}, hosts,
                          gate);
    if (!gate.enabled()) {
        (void)std::fprintf(stderr,
                           "velna_web: sign-in is off (VELNA_WEB_AUTH=off): anyone who reaches "
                           "the console controls the gateway\n");
    } else if (gate.password().state() == vweb::PasswordFile::State::unset) {
        (void)std::fprintf(stderr,
                           "velna_web: no console password yet: the first visitor sets it "
                           "(or run velna_web passwd)\n");
    }

    if (server.bind_port(addr, port) < 0) {
        (void)std::fprintf(stderr, "velna_web: cannot listen on %s port %d\n", addr.c_str(), port);
        return 1;
    }
    link.start();

    std::atomic<bool> stop_requested{false};
    std::thread stopper([&server, &stop_requested, stop_signals] {
        int sig = 0;
        sigwait(&stop_signals, &sig);
        stop_requested = true;
        server.stop_serving();
    });
    (void)std::fprintf(stderr, "velna_web: serving on %s port %d\n", addr.c_str(), port);
    server.serve();
    const bool stopped = stop_requested;
    // The server also returns when its socket fails; the stopper then still
    // waits for a signal and is woken with one of its own.
    // SIGTERM is blocked in every thread and the stopper takes it with
    // sigwait, so it wakes that thread rather than ending it.
    // NOLINTNEXTLINE(bugprone-bad-signal-to-kill-thread)
    if (!stopped) pthread_kill(stopper.native_handle(), SIGTERM);
    stopper.join();
    link.stop();
    if (!stopped) {
        (void)std::fprintf(stderr, "velna_web: the server stopped unexpectedly\n");
        return 1;
    }
    return 0;
}
