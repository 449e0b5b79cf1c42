// velna_app: the IR gateway daemon. It never ends by itself: every life of
// the gateway is one call of mainloop, and a new life starts after a pause.
// Command-line arguments are accepted and ignored.
#include <cstdio>

#include "core/settings.h"
#include "core/signals.h"
#include "daemon/startup.h"

int main() {
    char err[256];
    if (settings_load(err, sizeof err) != 0) {
        (void)fprintf(stderr, "velna_app: %s\n", err);
        return 2;
    }
    for (;;) {
        mainloop();
        gw_sleep_ms(gw_settings.restart_pause * 1000);
    }
}
