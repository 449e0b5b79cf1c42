// VELNA_ALLOW_FROM on arbitrary text, then the list it gives (if any) asked
// about peers made from the input's last bytes. A list is either refused with
// a message or read whole; a peer listed as a single address is allowed.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>
#include <string_view>

#include "core/allow.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    allow_list_t list{};
    char err[200] = "";
    const int r = allow_parse(text, &list, err, sizeof err);
    if (r != 0) {
        if (std::strstr(err, "VELNA_ALLOW_FROM") == nullptr)
            fuzz_fail("a refusal without the setting");
        return 0;
    }
    if (list.count < 1 || list.count > ALLOW_MAX_ENTRIES) fuzz_fail("a list of no entries");
    for (int i = 0; i < list.count; ++i) {
        const allow_entry_t &e = list.entries[i];
        sockaddr_in v4{};
        sockaddr_in6 v6{};
        const sockaddr *peer = nullptr;
        socklen_t len = 0;
        if (e.family == AF_INET) {
            v4.sin_family = AF_INET;
            std::memcpy(&v4.sin_addr, e.addr, 4);
            peer = reinterpret_cast<const sockaddr *>(&v4);
            len = sizeof v4;
        } else {
            v6.sin6_family = AF_INET6;
            std::memcpy(&v6.sin6_addr, e.addr, 16);
            peer = reinterpret_cast<const sockaddr *>(&v6);
            len = sizeof v6;
        }
        // An entry's own (masked) address always lies in its block.
        if (!allow_accepts(&list, peer, len)) fuzz_fail("a listed block refuses its own address");
    }
    // And an arbitrary peer is judged without reading past its address.
    if (size >= 16) {
        sockaddr_in6 v6{};
        v6.sin6_family = AF_INET6;
        std::memcpy(&v6.sin6_addr, data + size - 16, 16);
        (void)allow_accepts(&list, reinterpret_cast<const sockaddr *>(&v6), sizeof v6);
        // Its text fits the buffer the log uses and is terminated there.
        char text_buf[INET6_ADDRSTRLEN];
        std::memset(text_buf, 'x', sizeof text_buf);
        allow_peer_text(reinterpret_cast<const sockaddr *>(&v6), sizeof v6, text_buf,
                        sizeof text_buf);
        if (std::memchr(text_buf, '\0', sizeof text_buf) == nullptr)
            fuzz_fail("a peer's text without its end");
    }
    return 0;
}
