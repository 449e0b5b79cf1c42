/*
 * Builds the gateway settings from VELNA_* environment variables on top of a table of defaults.
 * settings_load fills a local copy one variable at a time. It publishes the copy to gw_settings
 * only when every variable was accepted, so a refusal leaves the earlier settings whole. Each
 * reader returns 0 for an unset variable, which keeps the default, and -1 with a message in err
 * when it refuses one. The || chain stops at the first refusal, so err names only that variable.
 */
#include "core/settings.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/gateway.h"

namespace {

// The gateway's fixed constants: what every setting gives when it is unset.
constexpr gw_settings_t DEFAULTS = {
    .tty_prefix = "/dev/ttyACM",
    .startup_pause = 60,
    .restart_pause = 3,
    .cmdline = "/proc/cmdline",
    .native_port = 9093,
    .itach_port = 4998,
    .agent_restart = 300,
    .announce_start = QMSD_TIMER_START,
    .amx_start = GC_TIMER_START,
    .log_console = 1,
    .agent_stall = 30,
    .script_limit = 30,
    .log_file = "",
    .allow_from = {},
    .sequential = 0,
    .flash_limit = 300,
    .itach_dialect = ITACH_GATEWAY,
};

// Reads a whole decimal number in [lo, hi]; anything else is refused.
int read_int(const char *name, int lo, int hi, int *out, char *err, int errlen) {
    const char *v = getenv(name);
    if (!v) return 0;
    char *end = nullptr;
    // strtol sets errno only on failure, so a leftover value would refuse a good number; an
    // out-of-range long gives ERANGE and is refused.
    errno = 0;
    long n = strtol(v, &end, 10);
    // An empty value leaves end at v, and trailing text such as "60s" stops end before the
    // terminator, so both are refused. " 60" passes because strtol skips leading white space.
    if (*v == '\0' || *end != '\0' || errno != 0 || n < lo || n > hi) {
        (void)snprintf(err, errlen, "%s=\"%s\" is not a whole number from %d to %d", name, v, lo,
                       hi);
        return -1;
    }
    *out = static_cast<int>(n);
    return 0;
}

int read_text(const char *name, char *dst, int dstlen, char *err, int errlen) {
    const char *v = getenv(name);
    if (!v) return 0;
    // A value as long as dstlen is refused because the terminator needs a byte: for the 200-byte
    // tty_prefix, at most 199 characters are accepted.
    if (*v == '\0' || static_cast<int>(strlen(v)) >= dstlen) {
        (void)snprintf(err, errlen, "%s must be a non-empty path of at most %d characters", name,
                       dstlen - 1);
        return -1;
    }
    memcpy(dst, v, strlen(v) + 1);
    return 0;
}

// An optional path: unset or empty leaves dst empty (the feature is off).
int read_optional_path(const char *name, char *dst, int dstlen, char *err, int errlen) {
    const char *v = getenv(name);
    // Unlike read_text, an empty value is accepted here and keeps the default, which for log_file
    // is empty.
    if (!v || *v == '\0') return 0;
    return read_text(name, dst, dstlen, err, errlen);
}

// The iTach dialect by name; anything but the two names is refused.
int read_dialect(int *out, char *err, int errlen) {
    const char *v = getenv("VELNA_ITACH_DIALECT");
    if (!v) return 0;
    if (strcmp(v, "gateway") == 0) {
        *out = ITACH_GATEWAY;
    } else if (strcmp(v, "unit") == 0) {
        *out = ITACH_UNIT;
    } else {
        (void)snprintf(err, errlen, "VELNA_ITACH_DIALECT=\"%s\" is neither gateway nor unit", v);
        return -1;
    }
    return 0;
}

}  // namespace

gw_settings_t gw_settings = DEFAULTS;

int settings_load(char *err, int errlen) {
    gw_settings_t s = DEFAULTS;
    if (read_text("VELNA_TTY_PREFIX", s.tty_prefix, sizeof s.tty_prefix, err, errlen) ||
        read_int("VELNA_STARTUP_PAUSE", 0, 86400, &s.startup_pause, err, errlen) ||
        read_int("VELNA_RESTART_PAUSE", 0, 86400, &s.restart_pause, err, errlen) ||
        read_text("VELNA_CMDLINE", s.cmdline, sizeof s.cmdline, err, errlen) ||
        read_int("VELNA_NATIVE_PORT", 1, 65535, &s.native_port, err, errlen) ||
        read_int("VELNA_ITACH_PORT", 1, 65535, &s.itach_port, err, errlen) ||
        read_int("VELNA_AGENT_RESTART", 0, 86400, &s.agent_restart, err, errlen) ||
        read_int("VELNA_ANNOUNCE_START", 0, 86400, &s.announce_start, err, errlen) ||
        read_int("VELNA_AMX_START", 0, 86400, &s.amx_start, err, errlen) ||
        read_int("VELNA_LOG_CONSOLE", 0, 1, &s.log_console, err, errlen) ||
        read_int("VELNA_AGENT_STALL", 1, 86400, &s.agent_stall, err, errlen) ||
        read_int("VELNA_SCRIPT_LIMIT", 1, 86400, &s.script_limit, err, errlen) ||
        read_int("VELNA_SEQUENTIAL", 0, 1, &s.sequential, err, errlen) ||
        read_int("VELNA_FLASH_LIMIT", 1, 86400, &s.flash_limit, err, errlen) ||
        read_optional_path("VELNA_LOG_FILE", s.log_file, sizeof s.log_file, err, errlen) ||
        read_dialect(&s.itach_dialect, err, errlen))
        return -1;
    // Read last, straight into the local copy; any nonzero result of allow_parse refuses the whole
    // load.
    if (const char *v = getenv("VELNA_ALLOW_FROM"); v && allow_parse(v, &s.allow_from, err, errlen))
        return -1;
    gw_settings = s;
    return 0;
}
