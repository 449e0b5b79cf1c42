// Starts the network action of a database entry in the background: lanpoke for
// wol:// and tcp:// URLs, curl for everything else. The daemon never waits
// for the action and never sees its end.
#include "netaction/launcher.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/log.h"
#include "core/signals.h"

namespace {

// Longest URL taken: a tcp:// URL with the longest command text lanpoke
// accepts (8191 characters) and room for the address and port.
constexpr int ETH_URL_MAX = 8191 + 128;

}  // namespace

void exec_eth(const char *url, int url_len) {
    if (url_len < 0 || url_len > ETH_URL_MAX) {
        log_error("ETH command of %d characters refused\n", url_len);
        return;
    }
    char buf[ETH_URL_MAX + 1];
    memcpy(buf, url, static_cast<size_t>(url_len));
    buf[url_len] = '\0';

    const bool poke = url_len >= 3 && (memcmp(buf, "wol", 3) == 0 || memcmp(buf, "tcp", 3) == 0);
    char lanpoke[] = "./lanpoke";
    char curl[] = "curl";
    char url_opt[] = "--url";
    // "--url" makes curl take the next argument as the URL even when it
    // begins with "-", so a database text can never become a curl option.
    char *poke_argv[] = {lanpoke, buf, nullptr};
    char *curl_argv[] = {curl, url_opt, buf, nullptr};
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
            sigset_t chld;
            sigemptyset(&chld);
            sigaddset(&chld, SIGCHLD);
            sigprocmask(SIG_UNBLOCK, &chld, nullptr);
            if (poke)
                execv(lanpoke, poke_argv);
            else
                execvp(curl, curl_argv);
            _exit(127);
        }
        _exit(action < 0 ? 1 : 0);
    }
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}
