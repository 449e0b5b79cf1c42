#include "daemon/startup.h"

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "cloud/account.h"
#include "cloud/agent.h"
#include "core/beacon.h"
#include "core/gateway.h"
#include "core/identity.h"
#include "core/log.h"
#include "core/output.h"
#include "core/ring.h"
#include "core/settings.h"
#include "core/signals.h"
#include "core/wire.h"
#include "daemon/loop.h"
#include "device/device.h"
#include "device/engine.h"
#include "device/homerun.h"

namespace {

// Connections that arrive while the loop is busy (a transmission, a script)
// wait here instead of being dropped until the client retransmits its SYN.
constexpr int TCP_LISTEN_BACKLOG = 16;
constexpr int WEB_LISTEN_BACKLOG = 1;
constexpr int CMDLINE_LINE = 500;  // the first line, at most 499 characters

// Logs a listener failure both ways: standard error is the null device in
// operation, but not when the daemon is run by hand.
void listener_error(const char *msg, int err) {
    (void)fprintf(stderr, msg, err);
    log_error(msg, err);
}

void redirect_std_streams() {
    (void)fflush(stdout);
    (void)fflush(stderr);
    int in = open("/dev/null", O_RDONLY);
    int out = open("/dev/null", O_WRONLY);
    if (in >= 0) dup2(in, STDIN_FILENO);
    if (out >= 0) {
        dup2(out, STDOUT_FILENO);
        dup2(out, STDERR_FILENO);
    }
    if (in > STDERR_FILENO) close(in);
    if (out > STDERR_FILENO) close(out);
    progress_refresh();
}

void choose_interface() {
    (void)snprintf(infname, sizeof infname, "%s", "eth0");
    if (CheckLink("eth0") > 0) {
        log_info("Selected eth0 as IP interface");
    } else if (CheckLink("wlan0") > 0) {
        (void)snprintf(infname, sizeof infname, "%s", "wlan0");
        log_info("Selected wlan0 as IP interface");
    }
}

void teardown() {
    // Replies of the last pass (a restart's own answer) leave before the
    // clients are closed.
    out_flush_new();
    loop_close_all();
    device_close_all();
    stop_firebase();
    (void)fprintf(stderr, "VELNA restarting!\n");
    log_info("VELNA restarting!\n");
}

}  // namespace

int CheckLink(const char *ifname) {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        log_info("Could not create sock for %s", ifname);
        return -1;
    }
    ifreq ifr{};
    (void)snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", ifname);
    int rc = ioctl(s, SIOCGIFFLAGS, &ifr);
    close(s);
    if (rc < 0) {
        log_info("IOCTL failed for %s", ifname);
        return -1;
    }
    return (ifr.ifr_flags & IFF_UP) && (ifr.ifr_flags & IFF_RUNNING) ? 1 : 0;
}

void derive_identity(const char *cmdline_text) {
    char mactext[MAC_TEXT_SIZE];
    gw_mac_text(cmdline_text, mactext);
    (void)snprintf(muuid, sizeof muuid, "Quillmarsh-%s-%s", "Velna", mactext);
    (void)snprintf(gcuuid, sizeof gcuuid, "GlobalCache_%s", mactext);
}

namespace {

// A listening TCP socket of the family on every address; -1 with errno set,
// and in *stage what failed (0 the socket, 1 naming it, 2 listening).
int open_tcp_listener(int family, int port, int *stage) {
    *stage = 0;
    const int s = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    int one = 1;
    int zero = 0;
    setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (family == AF_INET6) {
        // IPv4 peers too, whatever the system's default (bindv6only).
        setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
        auto *sa = reinterpret_cast<sockaddr_in6 *>(&ss);
        sa->sin6_family = AF_INET6;
        sa->sin6_addr = in6addr_any;
        sa->sin6_port = htons(static_cast<uint16_t>(port));
        len = sizeof *sa;
    } else {
        auto *sa = reinterpret_cast<sockaddr_in *>(&ss);
        sa->sin_family = AF_INET;
        sa->sin_addr.s_addr = htonl(INADDR_ANY);
        sa->sin_port = htons(static_cast<uint16_t>(port));
        len = sizeof *sa;
    }
    *stage = 1;
    if (bind(s, reinterpret_cast<sockaddr *>(&ss), len) == 0) {
        *stage = 2;
        if (listen(s, TCP_LISTEN_BACKLOG) == 0) return s;
    }
    const int err = errno;
    close(s);
    errno = err;
    return -1;
}

// Errors that say the system has no IPv6 (a kernel without it, or IPv6
// switched off), not that the port is unusable.
bool no_ipv6(int err) {
    return err == EAFNOSUPPORT || err == EPROTONOSUPPORT || err == EADDRNOTAVAIL;
}

}  // namespace

int create_tcp_listener(int port, const char *create_msg) {
    // One socket for both families: IPv4 peers arrive as ::ffff:a.b.c.d,
    // which the allow list and the log read as the IPv4 address. Without
    // IPv6 the door is IPv4 only, as it always was.
    int stage = 0;
    int s = open_tcp_listener(AF_INET6, port, &stage);
    if (s < 0 && no_ipv6(errno)) {
        log_info("No IPv6 for port %d (errnum %d): IPv4 only\n", port, errno);
        s = open_tcp_listener(AF_INET, port, &stage);
    }
    if (s >= 0) return s;
    if (stage == 0) {
        (void)fprintf(stderr, "%s", create_msg);
        log_error("%s", create_msg);
    } else if (stage == 1) {
        listener_error("Error naming ethernet channel! Errnum %d\n", errno);
    } else {
        listener_error("Error listening on ethernet channel! Errnum %d\n", errno);
    }
    return 0;
}

int create_web_listener() {
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        (void)fprintf(stderr, "Can not open web socket!/n");
        log_error("Can not open web socket!/n");
    } else {
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        (void)snprintf(sa.sun_path, sizeof sa.sun_path, "%s", WEB_SOCKET_PATH);
        unlink(WEB_SOCKET_PATH);
        if (bind(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
            listener_error("Error binding web socket! Errnum %d\n", errno);
            close(s);
            s = 0;
        } else if (listen(s, WEB_LISTEN_BACKLOG) != 0) {
            listener_error("Error listening on web socket! Errnum %d\n", errno);
            close(s);
            s = 0;
        }
    }
    // The web interface runs as another user and must be able to connect.
    struct stat st {};
    if (stat(WEB_SOCKET_PATH, &st) == 0) chmod(WEB_SOCKET_PATH, (st.st_mode & 07777) | 0222);
    return s > 0 ? s : 0;
}

void life_reset() {
    device_reset_table();
    loop_reset();
    homerun_reset();
    gw_restart_clear();
    beacon_reset();
    fb_reset_pipes();
    out_forget_all();
}

int mainloop() {
    log_open(gw_settings.log_console != 0);
    install_signal_handlers();
    life_reset();
    umask(0);
    setsid();
    redirect_std_streams();

    FILE *f = fopen(gw_settings.cmdline, "re");
    if (!f) {
        printf("Cannot access memory");
        return 0;
    }
    char line[CMDLINE_LINE] = "";
    if (!fgets(line, sizeof line, f)) line[0] = '\0';
    (void)fclose(f);
    derive_identity(line);
    choose_interface();
    start_firebase();

    gw_life.server_sockfd = create_web_listener();

    gw_life.sock = create_tcp_listener(gw_settings.native_port, "Can not open TCP socket!/n");
    gw_life.gcsock = create_tcp_listener(gw_settings.itach_port, "Can not open GC socket!/n");

    // Connection attempts wait in the listen queue meanwhile.
    gw_sleep_ms(gw_settings.startup_pause * 1000);
    // The engine goes live first: the transceivers' sample mode is their
    // first job, run by the loop side by side.
    loop_prepare();
    device_open_all();
    log_info("Starting monitoring loop\n");
    loop_arm_timers();
    // The live loop ends the process itself on a termination request, once
    // the transceivers' jobs have ended (see below).
    gw_set_orderly_termination(engine_is_live());
    // A life that is asked to end still finishes what its transceivers are
    // doing; it takes no new work meanwhile.
    while ((restart_app == 0 && !gw_terminating()) ||
           (gw_terminating() ? engine_pending() + device_flash_busy() : loop_work_pending()) > 0)
        loop_pass();
    if (gw_terminating()) {
        // An account script is not waited for; its client gets no answer.
        account_abort();
        // Transmissions have ended with their current repetition; every
        // transceiver goes back to default mode and the process ends.
        out_flush_new();
        gw_set_orderly_termination(0);
        gw_check_signals();
    }
    teardown();
    return 0;
}
