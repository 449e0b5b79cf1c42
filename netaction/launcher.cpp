// Starts the network action of a database entry in the background: lanpoke for
// wol:// and tcp:// URLs, curl (with a time limit) for everything else. The
// daemon never waits for the action; it only counts the actions still running
// and refuses one more than MAX_ACTIONS.
#include "netaction/launcher.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/log.h"
#include "core/signals.h"
#include "core/unique_fd.h"

namespace {

// Longest URL taken: a tcp:// URL with the longest command text lanpoke
// accepts (8191 characters) and room for the address and port.
constexpr int ETH_URL_MAX = 8191 + 128;
// Actions that may run at once; a host that never answers would otherwise let
// every command leave one more process behind.
constexpr int MAX_ACTIONS = 8;
// curl's own time limit, the same as lanpoke's for its connections.
constexpr char CURL_MAX_TIME[] = "60";

// One pipe per running action: the action holds its write end (and nothing
// else does), so its read end here reports the action's end even though the
// action is not the daemon's child. 0 marks a free entry.
int g_running[MAX_ACTIONS];

// Frees the entries of actions that have ended; returns a free entry or -1.
int free_action_slot() {
    int slot = -1;
    for (int i = 0; i < MAX_ACTIONS; ++i) {
        if (g_running[i] > 0) {
            pollfd p{g_running[i], POLLIN, 0};
            if (poll(&p, 1, 0) > 0) {
                close(g_running[i]);
                g_running[i] = 0;
            }
        }
        if (g_running[i] == 0 && slot < 0) slot = i;
    }
    return slot;
}

}  // namespace

void exec_eth(const char *url, int url_len) {
    if (url_len < 0 || url_len > ETH_URL_MAX) {
        log_error("ETH command of %d characters refused\n", url_len);
        return;
    }
    char buf[ETH_URL_MAX + 1];
    memcpy(buf, url, static_cast<size_t>(url_len));
    buf[url_len] = '\0';

    int slot = free_action_slot();
    if (slot < 0) {
        log_error("ETH command refused: %d actions still running\n", MAX_ACTIONS);
        return;
    }
    int held[2];
    if (pipe2(held, O_CLOEXEC) != 0) {
        log_error("Could not start ETH command: %s\n", strerror(errno));
        return;
    }
    Fd held_rd(held[0]);
    Fd held_wr(held[1]);

    const bool poke = url_len >= 3 && (memcmp(buf, "wol", 3) == 0 || memcmp(buf, "tcp", 3) == 0);
    char lanpoke[] = "./lanpoke";
    char curl[] = "curl";
    char url_opt[] = "--url";
    char max_time_opt[] = "--max-time";
    char max_time[sizeof CURL_MAX_TIME];
    memcpy(max_time, CURL_MAX_TIME, sizeof CURL_MAX_TIME);
    // "--url" makes curl take the next argument as the URL even when it
    // begins with "-", so a database text can never become a curl option.
    char *poke_argv[] = {lanpoke, buf, nullptr};
    char *curl_argv[] = {curl, max_time_opt, max_time, url_opt, buf, nullptr};
    log_info("ETH command %s %s", poke ? lanpoke : curl, buf);

    // The intermediate process is waited for right here; the handler must
    // not collect it first.
    SigchldBlock hold;
    pid_t pid = fork();
    if (pid < 0) {
        log_error("Could not start ETH command: %s\n", strerror(errno));
        return;
    }
    if (pid == 0) {
        // The intermediate: start the action and leave at once, so the
        // action is adopted by init and never becomes the daemon's child.
        pid_t action = fork();
        if (action == 0) {
            gw_child_unblock();
            // Kept open across exec: its closing tells the launcher the action ended.
            fcntl(held_wr.fd, F_SETFD, 0);
            if (poke)
                execv(lanpoke, poke_argv);
            else
                execvp(curl, curl_argv);
            _exit(127);
        }
        _exit(action < 0 ? 1 : 0);
    }
    int status = -1;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) return;  // no action started
    g_running[slot] = held_rd.fd;
    held_rd.fd = -1;
}
