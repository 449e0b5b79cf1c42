// Discovery beacons: the AMX beacon and the plain-text announcement.
// Each datagram goes out from a UDP socket opened for it and closed right
// after it; progress and failure messages go to standard output.
#pragma once

#include <ifaddrs.h>
#include <netinet/in.h>

int openSsdpSendSocket();
int openGCSendSocket();
int sendPacket(const char *not_iden, const char *uuid, const char *inf, int port, int type);
int sendGCPacket(const char *uuid, const char *inf);
int writeSsdpSocket(const char *msg, int len, struct sockaddr_in sa);
int writeGCSocket(const char *msg, int len, struct sockaddr_in sa);
void closeSsdpSendSocket();
void closeGCSendSocket();

// Payload of the AMX beacon for gcuuid uuid and the interface address addr
// (dotted decimal). Returns its length (sent without a NUL), -1 when it does
// not fit size.
int format_amx_payload(char *buf, int size, const char *uuid, const char *addr);

// Payload of the announcement. Returns its length, -1 when it does not fit.
int format_announcement(char *buf, int size, const char *not_iden, const char *uuid,
                        const char *addr, int port, int type);

// The beacon address of interface inf: the last IPv4 entry of list whose name
// begins with inf (so aliases such as "eth0:1" count). Returns 1 and fills
// *out, or 0 when there is none.
int pick_if_address(const struct ifaddrs *list, const char *inf, struct sockaddr_in *out);

// The AMX beacon's UUID for gcuuid uuid: as it is, or with the MAC after the
// underscore in upper case in the unit dialect (itach_dialect_t).
void amx_uuid(const char *uuid, int dialect, char *out, int size);

// One whole beacon: open, build and send when the open worked, close.
void beacon_announce();
void beacon_amx();

// A new life opens its announcement socket afresh.
void beacon_reset();
