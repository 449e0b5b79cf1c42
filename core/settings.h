// Settings read from the environment at start. Unset, each gives exactly the
// gateway's fixed constant; a malformed value is refused before the first
// life (the caller prints the message and exits with status 2).
//
//   VELNA_TTY_PREFIX      device path prefix; slot i opens prefix + i  (/dev/ttyACM)
//   VELNA_STARTUP_PAUSE   seconds of the pause before the transceivers open (60)
//   VELNA_RESTART_PAUSE   seconds between two lives                    (3)
//   VELNA_CMDLINE         kernel command line file                     (/proc/cmdline)
//   VELNA_NATIVE_PORT     TCP port of the native protocol              (9093)
//   VELNA_ITACH_PORT      TCP port of the iTach-compatible protocol    (4998)
//   VELNA_AGENT_RESTART   seconds before a dead cloud agent restarts   (300)
//   VELNA_ANNOUNCE_START  counted seconds before a life's first announcement (120)
//   VELNA_AMX_START       counted seconds before a life's first AMX beacon    (600)
//   VELNA_LOG_CONSOLE     1: syslog falls back to the console when no
//                         system log is reachable; 0: it does not       (1)
//   VELNA_AGENT_STALL     seconds a cloud agent may take none of its input (30)
//   VELNA_SCRIPT_LIMIT    seconds an account script may run              (30)
//   VELNA_LOG_FILE        also append every log line to this file      (unset: syslog only)
//   VELNA_ALLOW_FROM      addresses and CIDR blocks allowed on both TCP
//                         ports, separated by commas (unset: everyone)
//   VELNA_SEQUENTIAL      1: the reference engine: every transceiver exchange
//                         runs to its end inside the handler that asked for
//                         it, and the whole loop waits meanwhile          (0)
//   VELNA_FLASH_LIMIT     seconds the firmware flasher may run           (300)
//   VELNA_ITACH_DIALECT   gateway: the iTach door's own replies; unit: the
//                         replies of an iTach WF2IR unit     (gateway)
#pragma once

#include "core/allow.h"

// How the iTach door answers (VELNA_ITACH_DIALECT).
enum itach_dialect_t { ITACH_GATEWAY = 0, ITACH_UNIT = 1 };

struct gw_settings_t {
    char tty_prefix[200];
    int startup_pause;
    int restart_pause;
    char cmdline[256];
    int native_port;
    int itach_port;
    int agent_restart;
    int announce_start;
    int amx_start;
    int log_console;
    int agent_stall;
    int script_limit;
    char log_file[256];  // empty: no log file
    allow_list_t allow_from;
    int sequential;
    int flash_limit;
    int itach_dialect;  // itach_dialect_t
};

extern gw_settings_t gw_settings;

// Fills gw_settings from the environment. Returns 0, or -1 with a message
// naming the variable in err.
int settings_load(char *err, int errlen);
