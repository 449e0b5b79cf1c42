// Received IR: tick frames to Pronto lines, handed back to the loop for the
// cloud agent, the native clients and the web capture.
#pragma once

void process_rxcode(const char *buf, int buf_len, const char *devid, int rptcd);

// Longest receive text, carriage return and terminator included.
constexpr int RX_TEXT_SIZE = 8196;

// One received tick count as a Pronto duration: t * 21333 / 26315, clamped to 4..0x8000.
int rx_pronto_value(unsigned int ticks);

// Builds the receive text of a frame into cmd (RX_TEXT_SIZE bytes). Returns its length.
int build_rxtext(const char *buf, int buf_len, int rptcd, char *cmd);

// Called with every receive text (its length without the terminator) after
// the native clients have it; the daemon hooks the iTach learner in here.
// nullptr: nobody.
using rx_text_hook_t = void (*)(const char *text, int len);
void rx_set_text_hook(rx_text_hook_t hook);

// Where a receive text goes: the peers are the loop's, so the daemon fills
// this table (daemon/hooks.cpp) and this room never names the connection
// table. In this order: the agent's line for a recognised code (only asked
// for while the agent is reachable), every native client, the web client
// (returns 1 when there was one to take it).
struct rx_delivery_t {
    int (*agent_reachable)();
    void (*to_agent)(const char *line, int len);
    void (*to_natives)(const char *text, int len);
    int (*to_web)(const char *text, int len);
};
extern const rx_delivery_t rx_delivery;
