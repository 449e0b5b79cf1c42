// TEMPORARY: weak stand-ins so that every room links while the rooms are
#include "core/gateway.h"
// being written side by side. Each real definition overrides its stand-in.
// This file is deleted once every room has its real definitions.
#include <poll.h>
#include <sys/types.h>
#include <netinet/in.h>
// Each function marked W is a weak symbol: if another object file defines the same name without
// it, the linker keeps that definition and drops this body.
#define W __attribute__((weak))
W void ring_reset(ring_t *) {}
W void install_signal_handlers() {}
W void SignalHandler(int) {}
W void gw_check_signals() {}
W void gw_sleep_ms(int) {}
W int mainloop() { return 0; }
W int CheckLink(const char *) { return -1; }
W void derive_identity(const char *) {}
// The static array is zero-initialized, so every call returns the same pointer to a NUL-terminated
// empty buffer rather than a null pointer.
W char *getDevid(int) { static char e[1]; return e; }
W int readto(int, int, char *, int) { return -1; }
W void set_samplemode(int) {}
W void set_defaultmode(int) {}
W void write_status(int) {}
W void sendhid(int, int, int) {}
W void run_updatefw(int) {}
W void run_ircode(const char *, int) {}
W void run_gccode(int, int, int, int, const char *) {}
W void send_ircode(int, int, const unsigned char *, int) {}
W void process_rxcode(const char *, int, const char *, int) {}
// Returns nullptr and leaves all four out-parameters unwritten, so a caller must test the pointer
// before reading them.
W int *parse_hextx(const char *, float *, int *, int *, int *) { return nullptr; }
W int *parse_hex(const char *, float *, int *, int *, int *) { return nullptr; }
// This body still writes its out-parameters, *t to 0 and b to an empty string, so both must be
// valid pointers.
W int gethexcode(const char *, int, int *t, char *b) { *t = 0; b[0] = 0; return 0; }
W int getcode(const char *) { return -1; }
W int getrxname(int, int, char *n) { n[0] = 0; return -1; }
W int find_rxcode(const char *, const char *, char *) { return -1; }
W void replace_char(char *, char, char) {}
W int process_uartstr(const char *, int, int, int) { return 0; }
W int process_gcstr(const char *, int, int, int) { return 1; }
W int getdec(const char *, int) { return 0; }
W int strpos(const char *, const char *, int) { return -1; }
W void start_firebase() {}
W void fb_note_child_exit(pid_t) {}
W void fb_handle_child_exit() {}
W void stop_firebase() {}
// Both buffers are terminated before 0 is returned, so a and b must point to writable storage.
W int read_fbcreds(char *a, char *b) { a[0] = b[0] = 0; return 0; }
W int check_fbcreds() { return 0; }
W int create_fbcreds() { return 0; }
W int email_fbcreds() { return 0; }
W int reset_fbcreds() { return 0; }
W int run_python(const char *, const char *const[]) { return 0; }
W void exec_eth(const char *, int) {}
