// The device table and the short command exchanges with the transceivers:
// sample mode, default mode, the status query, the HID code and the firmware
// update. Every read of a transceiver's answer outside the event loop goes
// through readto, so a silent or unplugged transceiver costs a bounded wait.
#include "device/device.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/gateway.h"
#include "core/hold.h"
#include "core/log.h"
#include "core/output.h"
#include "core/sched.h"
#include "core/settings.h"
#include "core/signals.h"
#include "device/engine.h"
#include "device/frames.h"

namespace {

constexpr int DRAIN_MS = 10;
constexpr int SAMPLEMODE_DRAIN_MS = 20;
constexpr int RESET_PAUSE_MS = 10;
constexpr int LOADER_PAUSE_MS = 10;
constexpr int FLASHER_LEAD_MS = 1000;  // lets the transceiver re-enumerate as its loader
constexpr int FLASHER_TAIL_MS = 100;

// A fixed command line: nothing from outside reaches the shell.
constexpr char FLASHER_CMD[] =
    "./fw_update -e -w -v -m flash -vid 0x04d8 -pid 0xf06a -ix ../../bin/velna.hex";
constexpr char DONE_RESTARTING[] = "DONE RESTARTING\r";

// 115200 baud, 8N1, receiver on, modem lines ignored, raw in both directions.
void configure_transceiver(int fd) {
    termios t{};
    tcgetattr(fd, &t);
    cfsetispeed(&t, B115200);
    cfsetospeed(&t, B115200);
    t.c_cflag = B115200 | CS8 | CREAD | CLOCAL;
    t.c_iflag = IGNPAR;
    t.c_oflag = 0;
    t.c_lflag = 0;
    tcflush(fd, TCIFLUSH);
    tcsetattr(fd, TCSANOW, &t);
}

long long now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void drain(int fd, int toms) {
    std::array<char, DEVICE_READBUF> scratch;
    readto(fd, toms, scratch.data(), DEVICE_READBUF);
}

// Sends the reset prefix and empties whatever the transceiver answers to it.
void reset_and_drain(int fd) {
    fd_write_all(fd, RESET_PREFIX.data(), RESET_PREFIX.size());
    gw_sleep_ms(RESET_PAUSE_MS);
    drain(fd, DRAIN_MS);
}

}  // namespace

char *getDevid(int i) {
    static char none[1];
    if (i < 0 || i >= MAX_DEVICES) {
        none[0] = '\0';
        return none;
    }
    return sink_stat[i].devid;
}

int readto(int sock, int toms, char *buf, int buflen) {
    if (buf == nullptr || buflen < 2) return -1;
    // Nothing a client is owed waits while the daemon waits on a transceiver,
    // and a termination request is not held up by the wait.
    out_flush_new();
    gw_check_signals();
    const long long deadline = now_ms() + (toms > 0 ? toms : 0);
    pollfd p{sock, POLLIN | POLLERR | POLLHUP, 0};
    int ready;
    for (;;) {
        long long left = deadline - now_ms();
        if (left < 0) left = 0;
        ready = poll(&p, 1, static_cast<int>(left));
        if (ready >= 0 || errno != EINTR) break;
        // A signal is no failure of the wait: act on it, then wait out the rest.
        gw_check_signals();
    }
    if (ready < 0) {
        log_error("Error reading socket %d", sock);
        return -1;
    }
    if (ready == 0) return 0;

    ssize_t n;
    do {
        n = read(sock, buf, static_cast<size_t>(buflen - 1));
    } while (n < 0 && errno == EINTR);
    if (n <= 0) log_error("Read returned %d", static_cast<int>(n));
    return static_cast<int>(n);
}

void set_samplemode(int socket_fp) {
    fd_write_all(socket_fp, SAMPLE_MODE_FRAME.data(), SAMPLE_MODE_FRAME.size());
    std::array<char, DEVICE_READBUF> scratch;
    readto(socket_fp, SAMPLEMODE_DRAIN_MS, scratch.data(), 1022);
}

// Only a write: the signal handler's termination path relies on that.
void set_defaultmode(int socket_fp) {
    fd_write_all(socket_fp, DEFAULT_MODE_FRAME.data(), DEFAULT_MODE_FRAME.size());
}

void write_status(const peer_t *to) {
    engine_status(to);
}

void sendhid(int tc, int modcode, int hidcode) {
    const std::array<unsigned char, 4> frame = {HID_COMMAND, static_cast<unsigned char>(tc & 0xff),
                                                static_cast<unsigned char>(modcode & 0xff),
                                                static_cast<unsigned char>(hidcode & 0xff)};
    engine_hid(frame.data());
}

namespace {

// The firmware update as the live loop runs it: per attached slot, in slot
// order, the loader entry as a job of the slot's FIFO, then the slot is given
// up, and after a pause the flasher runs as a child whose end the loop sees
// on its output pipe, within the flash time limit. Only the client that asked
// waits.
struct flash_t {
    int active;
    int hold;
    const peer_t *reply;
    int slot;
    int rd;
    int source;
    int timer;
    pid_t pid;
};
flash_t g_flash;
// The slots open when this life's update started (device_numbered).
std::array<bool, MAX_DEVICES> g_numbered_by_flash;

void flash_next(void *);

void flash_finish() {
    g_flash.active = 0;
    if (g_flash.reply && (g_flash.hold < 0 || hold_current(g_flash.hold)))
        client_write(*g_flash.reply, DONE_RESTARTING, sizeof DONE_RESTARTING - 1);
    gw_request_restart();
    hold_release(g_flash.hold);
}

void flasher_ended(bool timed_out) {
    sched_remove_source(g_flash.source);
    sched_cancel_timer(g_flash.timer);
    close(g_flash.rd);
    if (timed_out) {
        log_error("Flasher did not end within %d s and was stopped\n", gw_settings.flash_limit);
        kill(-g_flash.pid, SIGKILL);  // the flasher and what it started; the handler collects
    }
    // Termination waits for the flash under way, not for the next one.
    if (gw_terminating()) {
        flash_finish();
        return;
    }
    g_flash.timer = sched_add_timer(FLASHER_TAIL_MS, flash_next, nullptr);
}

void flasher_output(void *, int fd, short) {
    char scratch[256];
    const ssize_t n = read(fd, scratch, sizeof scratch);
    if (n > 0 || (n < 0 && (errno == EINTR || errno == EAGAIN))) return;
    flasher_ended(false);  // it has closed its output: it has ended
}

void flasher_deadline(void *) {
    flasher_ended(true);
}

void flasher_start(void *) {
    int p[2] = {-1, -1};
    pid_t pid = -1;
    if (pipe2(p, O_CLOEXEC) == 0) {
        out_flush_new();
        pid = fork();
        if (pid == 0) {
            setpgid(0, 0);
            gw_child_unblock();
            dup2(p[1], 1);
            execl("/bin/sh", "sh", "-c", FLASHER_CMD, static_cast<char *>(nullptr));
            _exit(127);
        }
        close(p[1]);
    }
    if (pid < 0) {
        log_error("Could not start the flasher\n");
        if (p[0] > 0) close(p[0]);
        g_flash.timer = sched_add_timer(FLASHER_TAIL_MS, flash_next, nullptr);
        return;
    }
    g_flash.pid = pid;
    g_flash.rd = p[0];
    fcntl(p[0], F_SETFL, O_NONBLOCK);
    g_flash.source = sched_add_source(p[0], POLLIN, flasher_output, nullptr);
    g_flash.timer = sched_add_timer(gw_settings.flash_limit * 1000, flasher_deadline, nullptr);
}

void loader_entered(void *) {
    // The slot is given up before the flasher runs: the transceiver leaves
    // as a serial device and comes back in the next life.
    device_close(g_flash.slot);
    g_flash.timer = sched_add_timer(FLASHER_LEAD_MS, flasher_start, nullptr);
}

void flash_next(void *) {
    int i = g_flash.slot + 1;
    while (i < MAX_DEVICES && serial_sock[i] <= 0) ++i;
    if (i >= MAX_DEVICES || gw_terminating()) {
        flash_finish();
        return;
    }
    g_flash.slot = i;
    engine_loader(i, loader_entered, nullptr);
}

}  // namespace

int device_flash_busy() {
    return g_flash.active;
}

int device_numbered(int i) {
    if (i < 0 || i >= MAX_DEVICES) return 0;
    return serial_sock[i] > 0 || g_numbered_by_flash[i] ? 1 : 0;
}

void run_updatefw(const peer_t *to) {
    if (hold_live()) {
        if (g_flash.active) {
            // One flash at a time: a second request only learns the outcome.
            if (to) client_write(*to, DONE_RESTARTING, sizeof DONE_RESTARTING - 1);
            return;
        }
        g_flash = flash_t{1, hold_take(), to, -1, -1, -1, -1, -1};
        for (int i = 0; i < MAX_DEVICES; ++i) g_numbered_by_flash[i] = serial_sock[i] > 0;
        flash_next(nullptr);
        return;
    }
    // The loaders take over the transceivers: what was asked of them before
    // ends first.
    engine_settle();
    for (int i = 0; i < MAX_DEVICES; ++i) {
        const int fd = serial_sock[i];
        if (fd <= 0) continue;
        reset_and_drain(fd);
        static constexpr char loader = LOADER_ENTRY;
        fd_write_all(fd, &loader, 1);
        gw_sleep_ms(LOADER_PAUSE_MS);
        // The slot is given up before the flasher runs: the transceiver leaves
        // as a serial device and comes back in the next life.
        device_close(i);
        gw_sleep_ms(FLASHER_LEAD_MS);
        // Let run to its end even when termination is asked for meanwhile:
        // an interrupted flash can leave the transceiver unusable. Its
        // outcome is not examined.
        int status = gw_run_shell(FLASHER_CMD);
        (void)status;
        // Termination waits for the flash under way, not for the next one.
        if (gw_terminating()) break;
        gw_sleep_ms(FLASHER_TAIL_MS);
    }
    if (to) client_write(*to, DONE_RESTARTING, sizeof DONE_RESTARTING - 1);
    gw_request_restart();
}

int device_open_all() {
    for (int i = 0; i < MAX_DEVICES; ++i) {
        if (serial_sock[i] > 0) continue;
        char path[sizeof gw_settings.tty_prefix + 16];
        int n = snprintf(path, sizeof path, "%s%d", gw_settings.tty_prefix, i);
        if (n < 0 || n >= static_cast<int>(sizeof path)) continue;
        int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_SYNC | O_CLOEXEC);
        if (fd <= 0) continue;  // an absent device leaves its slot empty, silently
        serial_sock[i] = fd;
        log_error("Found USB %d", i);
        configure_transceiver(fd);
    }
    // Every transceiver starts in sample mode; they get it side by side, each
    // with the same bytes and pauses as alone. The set-up waits for them here:
    // the loop has not started, nothing else can run yet, and the life's
    // first pass (its device-table refresh, the first clients) finds every
    // transceiver in sample mode, as it always did.
    engine_sample_all();
    engine_settle();
    return device_count_open();
}

void device_close(int i) {
    if (i < 0 || i >= MAX_DEVICES || serial_sock[i] <= 0) return;
    close(serial_sock[i]);
    serial_sock[i] = 0;
}

void device_close_all() {
    for (int i = 0; i < MAX_DEVICES; ++i) {
        if (serial_sock[i] <= 0) continue;
        set_defaultmode(serial_sock[i]);
        device_close(i);
    }
}

int device_count_open() {
    int n = 0;
    for (int fd : serial_sock)
        if (fd > 0) ++n;
    return n;
}

void device_reset_table() {
    for (int &fd : serial_sock) fd = 0;
    g_numbered_by_flash.fill(false);
    webcapture = 0;
}

void webcapture_arm() {
    webcapture = WEBCAPTURE_ARM;
}
