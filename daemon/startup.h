// Start-up of a life, identity and the restart cycle.
#pragma once

// One life of the gateway: set-up, the event loop while restart_app is 0,
// teardown. Returns 0.
int mainloop();

// The state every life starts from, in every room: no transceiver, listener,
// client or agent pipe; empty rings and output queues; no restart asked for;
// no web capture armed. Closes nothing: the previous life's teardown did.
// The daemon, the unit tests and the fuzz targets start from it alike.
void life_reset();

// 1 when the interface is up and running, 0 when it exists but is not both,
// -1 when the test itself fails.
int CheckLink(const char *ifname);

// Reads the MAC address from the first line of a kernel command line
// ("macaddr=00:1A:2B:3C:4D:5E") and fills muuid and gcuuid. Without a usable
// entry the MAC text is twelve zeros.
void derive_identity(const char *cmdline_text);

// A listening TCP socket on port of any local address (SO_KEEPALIVE,
// SO_REUSEADDR, a listen queue of 16). Returns its descriptor, or 0 (absent) after
// logging create_msg or the bind failure.
int create_tcp_listener(int port, const char *create_msg);

// The web interface's listener, a local stream socket at
// ../../data/irweb_socket (a leftover file there is removed first), writable
// for everyone. Returns its descriptor, or 0 (absent) after logging.
int create_web_listener();
