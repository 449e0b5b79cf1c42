// The home as the daemon reads it: ../../data/home.xml (codes/home.h), kept
// parsed and read again only when the file changes. A file that does not
// read is refused with one error line naming its line, and the home read
// before stays in force; without the file there is no device, and nothing
// behaves differently from a gateway that never had one.
#pragma once

#include "codes/home.h"

inline constexpr const char *HOME_PATH = "../../data/home.xml";

// The home in force (empty without a file). The reference is valid until the
// next call.
const home_t &homedb_home();

// The largest inter-key delay of the home's devices on the transceiver with
// identifier devid (0 when none has one, or when there is no home).
int homedb_inter_key_ms(const char *devid);
