// The reactions to signals that the ground only records: the daemon is the
// one room that sees both the transceivers and the cloud agent, so it is the
// one that wires them to the handler.
#include "cloud/account.h"
#include "cloud/agent.h"
#include "core/signals.h"
#include "daemon/loop.h"
#include "device/device.h"
#include "device/receive.h"

namespace {

// A collected child is recorded for whichever room started it.
void note_child_exit(pid_t pid) {
    fb_note_child_exit(pid);
    account_note_child_exit(pid);
}

}  // namespace

const gw_signal_hooks_t gw_signal_hooks = {
    note_child_exit,
    fb_handle_child_exit,
    device_close_all,
};

// Received IR goes to the loop's peers.
const rx_delivery_t rx_delivery = {
    loop_agent_reachable,
    loop_to_agent,
    loop_to_natives,
    loop_to_web,
};
