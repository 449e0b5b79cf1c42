// Receive rings and the cutting of lines and transceiver frames.
// A ring is a 1024-byte ring kept in a 1300-byte store (ring_t, gateway.h).
#pragma once

#include "core/gateway.h"

// Empties a ring: positions 0, not discarding, first byte a carriage return.
void ring_reset(ring_t *r);
