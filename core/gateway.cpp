// Definitions of the process-wide state declared in gateway.h. All of it is
// zero at process start; the owners named in gateway.h prepare it per life.
#include "core/gateway.h"

#include "core/peer.h"

int serial_sock[MAX_DEVICES];
int serial_rxcnt[MAX_DEVICES];
sink_stat_t sink_stat[MAX_DEVICES];

peer_t gw_peers[OUT_PEERS];
int fdr_fb[2];
int fds_fb[2];

ring_t fb_ring;

volatile sig_atomic_t fb_pid;
int start_fb_timer = -1;

volatile sig_atomic_t restart_app;
int webcapture;

char muuid[128];
char gcuuid[128];
char infname[32] = "eth0";

char lastircode[LASTIRCODE_SIZE];
const char vers_string[32] = "VELNA 1.1";

int ssdp_ssocket;
int gc_ssocket;

void gw_request_restart() {
    restart_app = 1;
}

void gw_restart_clear() {
    restart_app = 0;
}
