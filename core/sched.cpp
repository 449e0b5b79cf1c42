/*
 * Keeps two fixed tables, one of polled descriptors and one of one-shot timers; fd 0 or due 0
 * marks a free slot, so adding takes the first free slot and removing only clears that marker.
 * Each turn the loop builds its poll list with sched_fill and waits until sched_next_due. It then
 * calls sched_serve for the descriptors that fired and sched_run_due for the expired timers.
 * sched_reset frees both tables at once.
 */
#include "core/sched.h"

#include <array>
#include <ctime>

namespace {

struct source_t {
    int fd;  // 0: free
    short events;
    sched_source_fn fn;
    void *ctx;
};

struct timer_rec {
    long long due;  // 0: free
    sched_timer_fn fn;
    void *ctx;
};

std::array<source_t, SCHED_SOURCES> g_sources{};
std::array<timer_rec, SCHED_TIMERS> g_timers{};

}  // namespace

long long sched_now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int sched_add_source(int fd, short events, sched_source_fn fn, void *ctx) {
    // Descriptor 0 is refused because 0 marks a free slot.
    if (fd <= 0 || fn == nullptr) return -1;
    for (int i = 0; i < SCHED_SOURCES; ++i) {
        source_t &s = g_sources[static_cast<size_t>(i)];
        if (s.fd != 0) continue;
        s = source_t{fd, events, fn, ctx};
        return i;
    }
    return -1;
}

void sched_remove_source(int id) {
    if (id >= 0 && id < SCHED_SOURCES) g_sources[static_cast<size_t>(id)].fd = 0;
}

int sched_add_timer(int delay_ms, sched_timer_fn fn, void *ctx) {
    if (fn == nullptr) return -1;
    for (int i = 0; i < SCHED_TIMERS; ++i) {
        timer_rec &t = g_timers[static_cast<size_t>(i)];
        if (t.due != 0) continue;
        // The +1 keeps due nonzero even when the clock reads 0. With now 5000 and delay 0 (or a
        // negative delay, clamped), due is 5001, so the timer fires on a later pass.
        t = timer_rec{sched_now_ms() + (delay_ms > 0 ? delay_ms : 0) + 1, fn, ctx};
        return i;
    }
    return -1;
}

void sched_cancel_timer(int id) {
    if (id >= 0 && id < SCHED_TIMERS) g_timers[static_cast<size_t>(id)].due = 0;
}

int sched_fill(struct pollfd *list, int room) {
    int n = 0;
    for (const source_t &s : g_sources) {
        // Once room is used up, the remaining sources are skipped rather than written, so list
        // never overflows; they miss this turn.
        if (s.fd == 0 || n >= room) continue;
        list[n++] = pollfd{s.fd, s.events, 0};
    }
    return n;
}

int sched_serve(const struct pollfd *list, int n) {
    int fired = 0;
    for (int k = 0; k < n; ++k) {
        if (list[k].revents == 0) continue;
        ++fired;
        // The source may have gone (an earlier callback removed it) or its
        // slot may hold another descriptor now: call only what is still there.
        for (source_t &s : g_sources) {
            if (s.fd != list[k].fd) continue;
            s.fn(s.ctx, s.fd, list[k].revents);
            break;
        }
    }
    return fired;
}

long long sched_next_due() {
    long long due = -1;
    for (const timer_rec &t : g_timers)
        if (t.due != 0 && (due < 0 || t.due < due)) due = t.due;
    return due;
}

void sched_run_due() {
    const long long now = sched_now_ms();
    for (timer_rec &t : g_timers) {
        // due is cleared before the call, so a callback may re-arm through sched_add_timer. A
        // timer added during this pass gets a due later than the captured now, so it never runs in
        // the same pass.
        if (t.due == 0 || t.due > now) continue;
        t.due = 0;
        t.fn(t.ctx);
    }
}

int sched_count() {
    int n = 0;
    for (const source_t &s : g_sources)
        if (s.fd != 0) ++n;
    for (const timer_rec &t : g_timers)
        if (t.due != 0) ++n;
    return n;
}

void sched_reset() {
    for (source_t &s : g_sources) s.fd = 0;
    for (timer_rec &t : g_timers) t.due = 0;
}
