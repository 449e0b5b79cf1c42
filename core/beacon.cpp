/*
 * Builds and sends the gateway's two discovery datagrams over IPv4 multicast: the plain-text
 * announcement to port 1904 of its group and the AMX beacon to port 9131 of its own.
 * beacon_announce and beacon_amx each open a UDP socket into the shared descriptor ssdp_ssocket or
 * gc_ssocket, take the IPv4 address of interface infname from getifaddrs, format the payload
 * around that address, pick that interface for multicast and send, then close the socket and zero
 * the descriptor. The open has to come first, because the write helpers send on whatever the
 * shared descriptor holds.
 */
#include "core/beacon.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/gateway.h"
#include "core/settings.h"

namespace {

// Both payloads are built in a stack buffer of this size; a text that does not fit is refused, not
// cut.
constexpr int PAYLOAD_SIZE = 1024;
constexpr int MULTICAST_TTL = 32;
constexpr const char *AMX_GROUP = "239.255.250.250";
constexpr int AMX_PORT = 9131;
constexpr const char *ANNOUNCE_GROUP = "239.255.255.250";
// Not the SSDP port 1900: the gateway's own listeners expect 1904.
constexpr int ANNOUNCE_PORT = 1904;

// The descriptor goes into *sock before the TTL is set, so when setsockopt fails the caller's
// close still finds and closes it. TTL 32 instead of the multicast default of 1 lets the datagram
// pass routers.
int open_send_socket(int *sock, const char *create_fmt) {
    *sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (*sock < 0) {
        printf(create_fmt, *sock);
        return -1;
    }
    int ttl = MULTICAST_TTL;
    if (setsockopt(*sock, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0) {
        printf("Can't set IP_MULTICAST_TTL on send socket");
        return -1;
    }
    return 0;
}

void close_send_socket(int *sock) {
    // A descriptor counts only when greater than 0, so a failed socket() result of -1 is never
    // closed; zero marks the slot free for the next open.
    if (*sock > 0) {
        close(*sock);
        *sock = 0;
    }
}

int write_multicast(int sock, const char *msg, int len, const sockaddr_in &sa, const char *group,
                    int port) {
    // Naming the interface's own address picks the interface the datagram leaves by, so it goes
    // out on infname whatever the routing table would choose.
    if (setsockopt(sock, IPPROTO_IP, IP_MULTICAST_IF, &sa.sin_addr, sizeof sa.sin_addr) != 0) {
        char addr[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &sa.sin_addr, addr, sizeof addr);
        printf("Multicast setting interface %s failed", addr);
        return -1;
    }
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, group, &dst.sin_addr);
    ssize_t n = sendto(sock, msg, static_cast<size_t>(len), 0, reinterpret_cast<sockaddr *>(&dst),
                       sizeof dst);
    // Any positive byte count is taken as sent; 1 is returned, not the count.
    if (n > 0) return 1;
    printf("Multicast send failed %s", strerror(errno));
    return -1;
}

// The chosen interface's address, as a socket address and in dotted decimal.
// Without an IPv4 address (an interface still waiting for one) nothing can be
// sent this period.
int interface_address(const char *inf, sockaddr_in *sa, char *text, int text_size) {
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) {
        printf("Cannot list interface addresses %s", strerror(errno));
        return 0;
    }
    // The list is freed straight after the pick because pick_if_address copies the address into
    // sa.
    int found = pick_if_address(list, inf, sa);
    freeifaddrs(list);
    if (!found) {
        printf("No IPv4 address on %s", inf);
        return 0;
    }
    inet_ntop(AF_INET, &sa->sin_addr, text, static_cast<socklen_t>(text_size));
    return 1;
}

}  // namespace

// Fills uuid and the address into fixed fields. snprintf returns the length the whole text would
// have, so n >= size means it was cut and -1 is returned instead of a truncated beacon.
int format_amx_payload(char *buf, int size, const char *uuid, const char *addr) {
    int n = snprintf(buf, static_cast<size_t>(size),
                     "AMXB<-UUID=%s><-SDKClass=Utility><-Make=GlobalCache><-Model=iTachWF2IR>"
                     "<-Revision=710-1001-05><-Pkg_Level=GCPK001><-Config-URL=http://%s>"
                     "<-PCB_PN=025-0026-06><-Status=Ready>",
                     uuid, addr);
    return n < 0 || n >= size ? -1 : n;
}

// One field per line, each ended by a blank and a newline, then a 0 field and a closing carriage
// return; beacon_announce passes NOTIFY, muuid, the interface address, the native port and type 0.
int format_announcement(char *buf, int size, const char *not_iden, const char *uuid,
                        const char *addr, int port, int type) {
    int n = snprintf(buf, static_cast<size_t>(size), "%s \n%s \n%s \n%d \n%d \n0 \n\r", not_iden,
                     uuid, addr, port, type);
    return n < 0 || n >= size ? -1 : n;
}

// Each match overwrites *out instead of ending the loop, so the last match wins; comparing only
// inf's length makes this a prefix test, so "eth0" also matches "eth0:1" and "eth01".
int pick_if_address(const struct ifaddrs *list, const char *inf, struct sockaddr_in *out) {
    int found = 0;
    size_t inf_len = strlen(inf);
    for (const ifaddrs *p = list; p; p = p->ifa_next) {
        // Skips entries without an address or a name and every family but IPv4.
        if (!p->ifa_addr || p->ifa_addr->sa_family != AF_INET || !p->ifa_name) continue;
        if (strncmp(p->ifa_name, inf, inf_len) != 0) continue;
        memcpy(out, p->ifa_addr, sizeof *out);
        found = 1;
    }
    return found;
}

int openSsdpSendSocket() {
    return open_send_socket(&ssdp_ssocket, "Failed to create QM send socket %d");
}

int openGCSendSocket() {
    return open_send_socket(&gc_ssocket, "Failed to create GC send socket %d");
}

// -1 when the interface has no IPv4 address or the text does not fit; otherwise the write's
// result, 1 for a sent datagram.
int sendPacket(const char *not_iden, const char *uuid, const char *inf, int port, int type) {
    sockaddr_in sa{};
    char addr[INET_ADDRSTRLEN];
    if (!interface_address(inf, &sa, addr, sizeof addr)) return -1;
    char msg[PAYLOAD_SIZE];
    int len = format_announcement(msg, sizeof msg, not_iden, uuid, addr, port, type);
    if (len < 0) return -1;
    return writeSsdpSocket(msg, len, sa);
}

int sendGCPacket(const char *uuid, const char *inf) {
    sockaddr_in sa{};
    char addr[INET_ADDRSTRLEN];
    if (!interface_address(inf, &sa, addr, sizeof addr)) return -1;
    char msg[PAYLOAD_SIZE];
    int len = format_amx_payload(msg, sizeof msg, uuid, addr);
    if (len < 0) return -1;
    return writeGCSocket(msg, len, sa);
}

int writeSsdpSocket(const char *msg, int len, struct sockaddr_in sa) {
    return write_multicast(ssdp_ssocket, msg, len, sa, ANNOUNCE_GROUP, ANNOUNCE_PORT);
}

int writeGCSocket(const char *msg, int len, struct sockaddr_in sa) {
    return write_multicast(gc_ssocket, msg, len, sa, AMX_GROUP, AMX_PORT);
}

void closeSsdpSendSocket() {
    close_send_socket(&ssdp_ssocket);
}

void closeGCSendSocket() {
    close_send_socket(&gc_ssocket);
}

// The close runs even when the open failed, so a socket left open by a failed TTL setting is
// closed too.
void beacon_announce() {
    if (openSsdpSendSocket() == 0) sendPacket("NOTIFY", muuid, infname, gw_settings.native_port, 0);
    closeSsdpSendSocket();
}

// Copies uuid, cut to size if need be; in the unit dialect it then upper-cases everything after
// the first underscore, or the whole text when there is none: x_00a1b2c3d4e5 becomes
// x_00A1B2C3D4E5.
void amx_uuid(const char *uuid, int dialect, char *out, int size) {
    (void)snprintf(out, static_cast<size_t>(size), "%s", uuid);
    if (dialect != ITACH_UNIT) return;
    // The units print their MAC in upper case, and some clients compare it
    // with what the user typed from the label.
    char *mac = strchr(out, '_');
    for (char *p = mac ? mac + 1 : out; *p; ++p)
        *p = static_cast<char>(toupper(static_cast<unsigned char>(*p)));
}

void beacon_amx() {
    // Sized like gcuuid, so the copy is never cut.
    char uuid[sizeof gcuuid];
    amx_uuid(gcuuid, gw_settings.itach_dialect, uuid, sizeof uuid);
    if (openGCSendSocket() == 0) sendGCPacket(uuid, infname);
    closeGCSendSocket();
}

// Marks the announcement slot free without closing the descriptor; gc_ssocket keeps its value.
void beacon_reset() {
    ssdp_ssocket = 0;
}
