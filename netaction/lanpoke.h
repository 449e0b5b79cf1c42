// The network action program: Wake-on-LAN, TCP messages and HTTP via curl.
#pragma once

#include <netinet/in.h>

// Longest percent-encoded command text of a tcp:// URL.
constexpr int TCP_CMD_MAX = 8191;
// Wake-on-LAN magic packet: six 0xFF bytes and the MAC address 16 times.
constexpr int WOL_PACKET_LEN = 102;

int lanpoke_main(int argc, char **argv);

// The URL of one action, as read from the command line.
enum action_kind_t { ACTION_NONE = 0, ACTION_WOL, ACTION_TCP, ACTION_HTTP };
struct action_url_t {
    action_kind_t kind;
    char ip[100];                 // address text, no colon
    int port;                     // as written; used modulo 65536
    char field[TCP_CMD_MAX + 1];  // MAC text (wol) or percent-encoded command text (tcp)
};
// Tells the form by the first characters and reads its fields. Returns 1 when
// the form is known and every field it needs was read (http needs none), 0
// otherwise; a tcp command text longer than TCP_CMD_MAX is refused (0).
int parse_action_url(const char *url, action_url_t *out);
int run_wol(const char *ip, int port, const char *mac);
int run_tcp(const char *ip, int port, const char *cmd_encoded);
int run_curl(const char *url, const char *postdata);
int hex2byte(char c);
char *url_decode(const char *str);
char from_hex(char ch);
void SignalHandler(int iSignal);

// Fills out with a dotted IPv4 address (no name lookup) and the port taken
// modulo 65536. Returns 1, or 0 when ip is not a dotted IPv4 address.
int make_ipv4_addr(const char *ip, int port, sockaddr_in *out);
// Builds the magic packet for the first 12 characters of mac (fixed
// positions, non-hex characters count as 0). Returns 1, or 0 when mac has
// fewer than 12 characters.
int build_wol_packet(const char *mac, unsigned char (&packet)[WOL_PACKET_LEN]);
