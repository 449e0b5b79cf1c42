// The text handling of lanpoke on an arbitrary URL: percent decoding, the hex
// digit helpers, the dotted-address reading and the Wake-on-LAN packet. The
// actions themselves (sockets, curl) are not run. The input is one URL as it
// would arrive on the command line, read by the program's own URL parser.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "fuzz_support.h"
#include "netaction/lanpoke.h"

namespace {

constexpr size_t FIELD_MAX = 99;  // address and MAC fields of a wol:// or tcp:// URL

void check_decode(const char *text) {
    char *out = url_decode(text);
    if (!out) fuzz_fail("url_decode gave no text");
    const size_t in_len = strlen(text);
    const size_t out_len = strlen(out);
    if (out_len > in_len) fuzz_fail("decoded text longer than its input");
    // Without escapes and plus signs the text passes unchanged.
    if (!strpbrk(text, "%+") && strcmp(out, text) != 0)
        fuzz_fail("text without escapes changed by decoding");
    free(out);
}

// The fields of "<scheme>://<address>:<port>/<rest>", taken loosely: the
// program's own scan is stricter, and these functions must cope with more.
void check_fields(const char *url) {
    if (strncmp(url, "wol://", 6) != 0 && strncmp(url, "tcp://", 6) != 0) return;
    const char *addr = url + 6;
    const char *colon = strchr(addr, ':');
    if (!colon || static_cast<size_t>(colon - addr) > FIELD_MAX) return;
    char ip[FIELD_MAX + 1];
    memcpy(ip, addr, static_cast<size_t>(colon - addr));
    ip[colon - addr] = '\0';
    const int port = atoi(colon + 1);
    sockaddr_in sa;
    if (make_ipv4_addr(ip, port, &sa) == 1 && sa.sin_family != AF_INET)
        fuzz_fail("address accepted without its family");

    const char *slash = strchr(colon, '/');
    if (!slash) return;
    const char *rest = slash + 1;
    unsigned char packet[WOL_PACKET_LEN];
    if (build_wol_packet(rest, packet) == 1) {
        for (int k = 0; k < 6; ++k)
            if (packet[k] != 0xFF) fuzz_fail("magic packet does not start with six FF");
        for (int k = 1; k < 16; ++k)
            if (memcmp(packet + 6, packet + 6 + 6 * k, 6) != 0)
                fuzz_fail("magic packet repeats differ");
    } else if (strlen(rest) >= 12) {
        fuzz_fail("a MAC text of 12 characters refused");
    }
    check_decode(rest);
}

// The program's own reading of the URL, then what it hands to the actions.
void check_parse(const char *url) {
    static action_url_t action;
    if (!parse_action_url(url, &action)) return;
    if (action.kind == ACTION_HTTP) return;
    if (strlen(action.ip) > FIELD_MAX || strchr(action.ip, ':'))
        fuzz_fail("address field out of its bounds");
    const size_t field_len = strlen(action.field);
    if (field_len == 0 || field_len > TCP_CMD_MAX) fuzz_fail("third field out of its bounds");
    if (action.kind == ACTION_WOL && field_len > FIELD_MAX) fuzz_fail("MAC field too long");
    sockaddr_in sa;
    (void)make_ipv4_addr(action.ip, action.port, &sa);
    if (action.kind == ACTION_WOL) {
        unsigned char packet[WOL_PACKET_LEN];
        (void)build_wol_packet(action.field, packet);
    } else {
        check_decode(action.field);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_quiet_and_childless();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // An exact-size terminated copy: nothing may read past the terminator.
    std::unique_ptr<char[]> url(new char[size + 1]);
    memcpy(url.get(), data, size);
    url[size] = '\0';
    for (const char *p = url.get(); *p; ++p) {
        const int v = hex2byte(*p);
        if (v < 0 || v > 15) fuzz_fail("hex2byte outside 0..15");
        (void)from_hex(*p);
    }
    check_decode(url.get());
    check_fields(url.get());
    check_parse(url.get());
    return 0;
}
