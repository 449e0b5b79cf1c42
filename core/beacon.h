// Discovery beacons: the AMX beacon and the plain-text announcement.
#pragma once

#include <netinet/in.h>

int openSsdpSendSocket();
int openGCSendSocket();
int sendPacket(const char *not_iden, const char *uuid, const char *inf, int port, int type);
int sendGCPacket(const char *uuid, const char *inf);
int writeSsdpSocket(const char *msg, int len, struct sockaddr_in sa);
int writeGCSocket(const char *msg, int len, struct sockaddr_in sa);
void closeSsdpSendSocket();
void closeGCSendSocket();
