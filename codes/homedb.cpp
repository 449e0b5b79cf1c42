/*
 * Keeps one parsed home in g_home and reads the file again only when codedb_file_changed reports a
 * change on g_watch. A file that is absent empties the home, while one that cannot be read or
 * parsed leaves the earlier home in force. homedb_inter_key_ms looks up delays through
 * homedb_home, so each lookup also picks up a changed file.
 */
#include "codes/homedb.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <string>

#include "codes/codedb.h"
#include "core/log.h"

namespace {

CodeFileWatch g_watch(HOME_PATH);
home_t g_home;

// The file's bytes, at most CODEDB_FILE_MAX of them; false when it cannot be
// read or is larger.
bool read_home_file(std::string *out) {
    const int fd = ::open(HOME_PATH, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    out->clear();
    char chunk[4096];
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n == 0) break;
        if (n < 0) {
            ok = false;
            break;
        }
        // Checked before appending, so a file even one byte over the limit fails whole rather than
        // being cut short.
        if (out->size() + static_cast<size_t>(n) > CODEDB_FILE_MAX) {
            ok = false;
            break;
        }
        out->append(chunk, static_cast<size_t>(n));
    }
    ::close(fd);
    return ok;
}

}  // namespace

const home_t &homedb_home() {
    // An unchanged file costs no read or parse; the copy kept before is returned.
    if (!codedb_file_changed(&g_watch)) return g_home;
    if (!g_watch.present) {
        g_home = home_t{};
        return g_home;
    }
    std::string text;
    if (!read_home_file(&text)) {
        log_error("Cannot read %s; the home read before stays in force\n", HOME_PATH);
        return g_home;
    }
    // Parsing into a separate home leaves g_home untouched when home_read refuses the text.
    home_t fresh;
    std::string err;
    if (home_read(text, &fresh, &err) != 0) {
        log_error("%s refused, %s; the home read before stays in force\n", HOME_PATH, err.c_str());
        return g_home;
    }
    g_home = std::move(fresh);
    log_info("Home read: %d devices, %d groups, %d activities\n",
             static_cast<int>(g_home.devices.size()), static_cast<int>(g_home.groups.size()),
             static_cast<int>(g_home.activities.size()));
    return g_home;
}

int homedb_inter_key_ms(const char *devid) {
    const home_t &home = homedb_home();
    int gap = 0;
    for (const home_device_t &d : home.devices)
        if (d.inter_key_ms > gap && strcasecmp(d.transceiver.c_str(), devid) == 0)
            gap = d.inter_key_ms;
    return gap;
}
