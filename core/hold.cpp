/*
 * Keeps a hold count and a generation per row of the connection table, together with the current
 * origin peer and a serial that every hold_set_origin moves on. A handle packs row and generation
 * as peer + OUT_PEERS * generation; hold_current and hold_release take them apart with % and /,
 * and ignore a handle whose generation hold_forget has since moved on. The release hook runs when
 * a current handle brings its peer's count to zero.
 */
#include "core/hold.h"

#include <array>

#include "core/output.h"

namespace {

// A handle is peer + OUT_PEERS * generation; forgetting a peer moves its
// generation on, so a handle of the old connection no longer matches.
constexpr int GENERATIONS = 1 << 16;

// -1 while no line is being handled; hold_take and hold_origin_ref then return -1.
int g_origin = -1;
unsigned g_serial;
std::array<int, OUT_PEERS> g_count{};
std::array<int, OUT_PEERS> g_gen{};
void (*g_release_hook)(int peer);
int g_live;

bool valid(int peer) {
    return peer >= 0 && peer < OUT_PEERS;
}

}  // namespace

void hold_set_origin(int peer) {
    g_origin = valid(peer) ? peer : -1;
    ++g_serial;
}

int hold_origin() {
    return g_origin;
}

unsigned hold_origin_serial() {
    return g_serial;
}

int hold_take() {
    if (!valid(g_origin)) return -1;
    ++g_count[static_cast<size_t>(g_origin)];
    return g_origin + OUT_PEERS * g_gen[static_cast<size_t>(g_origin)];
}

int hold_origin_ref() {
    if (!valid(g_origin)) return -1;
    return g_origin + OUT_PEERS * g_gen[static_cast<size_t>(g_origin)];
}

int hold_current(int handle) {
    if (handle < 0) return 0;
    // For handle 2 + OUT_PEERS * 3 this gives peer 2, and the handle is current only while
    // g_gen[2] is still 3.
    const int peer = handle % OUT_PEERS;
    return handle / OUT_PEERS == g_gen[static_cast<size_t>(peer)] ? 1 : 0;
}

void hold_release(int handle) {
    if (!hold_current(handle)) return;
    const auto peer = static_cast<size_t>(handle % OUT_PEERS);
    // A current handle on a peer with no holds left does nothing, so the count never drops below
    // zero and the hook cannot run twice for one count.
    if (g_count[peer] <= 0) return;
    if (--g_count[peer] == 0 && g_release_hook) g_release_hook(static_cast<int>(peer));
}

int hold_count(int peer) {
    return valid(peer) ? g_count[static_cast<size_t>(peer)] : 0;
}

void hold_forget(int peer) {
    if (!valid(peer)) return;
    g_count[static_cast<size_t>(peer)] = 0;
    // A new generation makes every handle given out before stop being current; the count is
    // dropped without running the release hook.
    g_gen[static_cast<size_t>(peer)] = (g_gen[static_cast<size_t>(peer)] + 1) % GENERATIONS;
}

void hold_reset() {
    for (int p = 0; p < OUT_PEERS; ++p) hold_forget(p);
    g_origin = -1;
}

void hold_set_live(int live) {
    g_live = live;
}

int hold_live() {
    return g_live;
}

void hold_set_release_hook(void (*fn)(int peer)) {
    g_release_hook = fn;
}
