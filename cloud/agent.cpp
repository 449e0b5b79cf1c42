// Supervision of the cloud agent: an outside program joined to the daemon by
// two pipes, speaking the native protocol, restarted after a countdown when it
// ends while no gateway restart is pending.
#include "cloud/agent.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cloud/account.h"
#include "core/gateway.h"
#include "core/hold.h"
#include "core/log.h"
#include "core/output.h"
#include "core/ring.h"
#include "core/sched.h"
#include "core/settings.h"
#include "core/signals.h"
#include "core/unique_fd.h"

namespace {

constexpr char AGENT_PATH[] = "../../python/runOrvantaVelna.py";
// Credentials of this length or shorter are treated as not set.

// Written by the SIGCHLD handler, read and cleared by the loop: the id of the
// agent whose exit was collected (0: none), and whether a gateway restart was
// pending at that moment.
volatile sig_atomic_t g_exited_pid = 0;
volatile sig_atomic_t g_exit_during_restart = 0;

// The registered timer of the restart countdown (core/sched.h), -1 when none.
int g_restart_timer = -1;

void restart_due(void * /*ctx*/) {
    g_restart_timer = -1;
    start_firebase();
}

// A countdown of N seconds fired in the loop's pass in which it fell below 0,
// N + 1 seconds after it was set; the timer keeps that length.
void arm_restart() {
    start_fb_timer = gw_settings.agent_restart;
    sched_cancel_timer(g_restart_timer);
    g_restart_timer = sched_add_timer((start_fb_timer + 1) * 1000, restart_due, nullptr);
}

void disarm_restart() {
    start_fb_timer = -1;
    sched_cancel_timer(g_restart_timer);
    g_restart_timer = -1;
}

// After a failed start: nothing runs, nothing stays open, try again later.
void start_failed(const char *what) {
    log_error("Could not start Orvanta Cloud: %s failed: %s\n", what, strerror(errno));
    close_if_open(fds_fb[0]);
    close_if_open(fds_fb[1]);
    close_if_open(fdr_fb[0]);
    close_if_open(fdr_fb[1]);
    fb_pid = 0;
    arm_restart();
}

}  // namespace

void start_firebase() {
    // Only the daemon's own ends can still be open; the agent's ends were
    // closed right after the fork.
    if (fds_fb[1] > 0) close(fds_fb[1]);
    if (fdr_fb[0] > 0) close(fdr_fb[0]);
    fds_fb[0] = fds_fb[1] = fdr_fb[0] = fdr_fb[1] = 0;
    ring_reset(&fb_ring);
    // A new agent does not wait for what the old one asked.
    hold_forget(OUT_PEER_AGENT);
    disarm_restart();

    char fbun[256];
    char fbpw[256];
    int enabled = read_fbcreds(fbun, fbpw);
    fb_pid = 0;
    // With fb_pid 0 the handler records nothing more; an exit recorded for
    // an earlier agent is stale from here on.
    g_exited_pid = 0;
    if (enabled <= 0 || strlen(fbun) <= MIN_CRED_LEN || strlen(fbpw) <= MIN_CRED_LEN) return;

    log_info("Starting Orvanta Cloud");
    // Close-on-exec: no other child of the daemon (scripts, lanpoke, curl)
    // may hold the agent's pipes open. dup2 below clears the flag on the
    // agent's own standard input and output.
    if (pipe2(fds_fb, O_CLOEXEC) != 0) return start_failed("pipe");
    if (pipe2(fdr_fb, O_CLOEXEC) != 0) return start_failed("pipe");

    char path[sizeof AGENT_PATH];  // execv wants writable argument texts
    memcpy(path, AGENT_PATH, sizeof AGENT_PATH);
    char *argv[] = {path, fbun, fbpw, muuid, nullptr};
    {
        // Held back until fb_pid is recorded: an agent that dies at once
        // must still be recognised as the agent by the handler.
        SigchldBlock hold;
        pid_t pid = fork();
        if (pid < 0) return start_failed("fork");
        if (pid == 0) {
            gw_child_unblock();
            if (dup2(fds_fb[0], 0) < 0 || dup2(fdr_fb[1], 1) < 0) _exit(1);
            execv(AGENT_PATH, argv);
            _exit(1);
        }
        close_if_open(fds_fb[0]);
        close_if_open(fdr_fb[1]);
        // The daemon's end only: an agent that stops reading must not hold
        // the loop in a write. Its own end stays blocking.
        int fl = fcntl(fds_fb[1], F_GETFL);
        if (fl >= 0) fcntl(fds_fb[1], F_SETFL, fl | O_NONBLOCK);
        fb_pid = pid;
    }
}

void fb_note_child_exit(pid_t pid) {
    if (pid > 0 && fb_pid != 0 && pid == fb_pid) {
        g_exit_during_restart = restart_app != 0;
        g_exited_pid = pid;
    }
}

void fb_handle_child_exit() {
    pid_t pid = g_exited_pid;
    if (pid == 0) return;
    int during_restart = g_exit_during_restart;
    g_exited_pid = 0;
    // A record for an agent that has since been replaced changes nothing.
    if (pid != fb_pid) return;
    log_info("Received SIGCHLD from firebase\n");
    fb_pid = 0;
    close_if_open(fdr_fb[0]);
    if (!during_restart) arm_restart();
}

void end_firebase() {
    // SIGKILL: an agent stuck badly enough to take nothing may ignore gentler ones.
    if (fb_pid > 0) kill(fb_pid, SIGKILL);
}

void stop_firebase() {
    if (fb_pid > 0) kill(fb_pid, SIGINT);
    close_if_open(fds_fb[1]);
    close_if_open(fdr_fb[0]);
}

void fb_reset_pipes() {
    // A new life's timer table is empty (sched_reset): nothing of ours is in it.
    g_restart_timer = -1;
    fdr_fb[0] = fdr_fb[1] = fds_fb[0] = fds_fb[1] = -1;
}

void fb_close_to_agent() {
    close_if_open(fds_fb[1]);
}

void fb_close_from_agent() {
    close_if_open(fdr_fb[0]);
}

void fb_countdown_restart() {
    if (start_fb_timer >= 0) arm_restart();
}
