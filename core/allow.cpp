/*
 * Holds the allow list of addresses and CIDR blocks that may connect, and judges peers against it.
 * allow_parse turns the comma-separated text into fixed-size entries whose address bytes are
 * already masked to their prefix, and IPv4-mapped IPv6 items are stored as IPv4. Peers are reduced
 * the same way by peer_address, so allow_accepts only compares bytes of the same family. Refusals
 * are logged at most once per ALLOW_LOG_INTERVAL through one static allow_log_state_t, which
 * counts the refusals it held back in between.
 */
#include "core/allow.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>

#include "core/log.h"

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Clears the bits of addr past prefix, so that matching compares whole bytes.
void mask(uint8_t *addr, int bytes, int prefix) {
    // Bytes wholly inside the prefix are kept; e.g. prefix 20 keeps bytes 0 and 1, keeps the top 4
    // bits of byte 2 (0xF0), and zeroes byte 3 onwards.
    for (int i = 0; i < bytes; ++i) {
        const int keep = prefix - i * 8;
        if (keep >= 8) continue;
        addr[i] = keep <= 0 ? 0 : static_cast<uint8_t>(addr[i] & (0xFF << (8 - keep)));
    }
}

bool same_prefix(const uint8_t *a, const uint8_t *b, int prefix) {
    // Compares the whole bytes first, then only the top rest bits of the next byte; with prefix 0
    // nothing is compared and every address of the family matches.
    const int whole = prefix / 8;
    if (std::memcmp(a, b, whole) != 0) return false;
    const int rest = prefix % 8;
    if (rest == 0) return true;
    const auto m = static_cast<uint8_t>(0xFF << (8 - rest));
    return (a[whole] & m) == (b[whole] & m);
}

// One item: an address, or an address and a prefix length after '/'.
bool parse_item(std::string_view item, allow_entry_t *e) {
    std::string_view addr = item;
    std::string_view bits;
    if (const std::size_t slash = item.find('/'); slash != std::string_view::npos) {
        addr = item.substr(0, slash);
        bits = item.substr(slash + 1);
        // More than three digits is refused before the number is built, so n below stays at most
        // 999 and cannot overflow.
        if (bits.empty() || bits.size() > 3) return false;
    }
    char text[INET6_ADDRSTRLEN + 1];
    if (addr.empty() || addr.size() >= sizeof text) return false;
    std::memcpy(text, addr.data(), addr.size());
    text[addr.size()] = '\0';
    *e = {};
    int max = 0;
    if (inet_pton(AF_INET, text, e->addr) == 1) {
        e->family = AF_INET;
        max = 32;
    } else if (inet_pton(AF_INET6, text, e->addr) == 1) {
        e->family = AF_INET6;
        max = 128;
    } else {
        return false;
    }
    e->prefix = max;
    // The sizes differ only when a '/' was found, so a bare address keeps the full-length prefix.
    if (item.size() != addr.size()) {
        int n = 0;
        for (const char c : bits) {
            if (c < '0' || c > '9') return false;
            n = n * 10 + (c - '0');
        }
        if (n > max) return false;
        e->prefix = n;
    }
    mask(e->addr, max / 8, e->prefix);
    // An IPv4 address written in its IPv6 form is listed as the IPv4 address
    // (or block) it is, since that is how its peers are judged.
    if (e->family == AF_INET6 && e->prefix >= 96 &&
        IN6_IS_ADDR_V4MAPPED(reinterpret_cast<const in6_addr *>(e->addr))) {
        e->family = AF_INET;
        std::memmove(e->addr, e->addr + 12, 4);
        std::memset(e->addr + 4, 0, 12);
        e->prefix -= 96;
    }
    return true;
}

}  // namespace

int allow_parse(std::string_view text, allow_list_t *out, char *err, int errlen) {
    // Built locally so that *out is left as it was on any error.
    allow_list_t list{};
    if (trim(text).empty()) {
        (void)snprintf(err, errlen,
                       "VELNA_ALLOW_FROM is empty: name the addresses allowed, or leave it unset");
        return -1;
    }
    std::size_t i = 0;
    for (;;) {
        const std::size_t comma = text.find(',', i);
        const std::string_view item =
            trim(text.substr(i, comma == std::string_view::npos ? comma : comma - i));
        // At most 60 characters of a bad item go into the message.
        const int shown = static_cast<int>(item.size() > 60 ? 60 : item.size());
        // Checked before each item is parsed, so exactly ALLOW_MAX_ENTRIES items are accepted and
        // one more fails.
        if (list.count == ALLOW_MAX_ENTRIES) {
            (void)snprintf(err, errlen, "VELNA_ALLOW_FROM names more than %d addresses or blocks",
                           ALLOW_MAX_ENTRIES);
            return -1;
        }
        // An empty item, as in "a,,b" or a trailing comma, is refused rather than skipped.
        if (item.empty() || !parse_item(item, &list.entries[list.count])) {
            (void)snprintf(err, errlen,
                           "VELNA_ALLOW_FROM: \"%.*s\" is not an IPv4 or IPv6 address or CIDR "
                           "block (separate them with commas)",
                           shown, item.data());
            return -1;
        }
        ++list.count;
        if (comma == std::string_view::npos) break;
        i = comma + 1;
    }
    *out = list;
    return 0;
}

namespace {

// The family and address bytes of a peer, an IPv4 peer seen through an IPv6
// socket as the IPv4 address it is; 0 for anything else.
int peer_address(const sockaddr *peer, socklen_t len, uint8_t *addr) {
    // The length checks keep a short sockaddr from being read past its end.
    if (peer->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        const auto *v4 = reinterpret_cast<const sockaddr_in *>(peer);
        std::memcpy(addr, &v4->sin_addr, 4);
        return AF_INET;
    }
    if (peer->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        const auto *v6 = reinterpret_cast<const sockaddr_in6 *>(peer);
        if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
            std::memcpy(addr, &v6->sin6_addr.s6_addr[12], 4);
            return AF_INET;
        }
        std::memcpy(addr, &v6->sin6_addr, 16);
        return AF_INET6;
    }
    return 0;
}

}  // namespace

void allow_peer_text(const sockaddr *peer, socklen_t len, char *out, int outlen) {
    uint8_t addr[16] = {};
    const int family = peer_address(peer, len, addr);
    // When outlen is not positive, out is not touched at all.
    if (outlen <= 0) return;
    if (family == 0 || !inet_ntop(family, addr, out, static_cast<socklen_t>(outlen))) out[0] = '\0';
}

bool allow_accepts(const allow_list_t *list, const sockaddr *peer, socklen_t len) {
    // An empty list accepts every peer; a non-empty one refuses peers whose family cannot be read.
    if (list->count == 0) return true;
    uint8_t addr[16] = {};
    const int family = peer_address(peer, len, addr);
    if (family == 0) return false;
    for (int i = 0; i < list->count; ++i) {
        const allow_entry_t &e = list->entries[i];
        if (e.family == family && same_prefix(e.addr, addr, e.prefix)) return true;
    }
    return false;
}

int allow_log_due(allow_log_state_t *state, time_t now) {
    if (state->last != 0 && now - state->last < ALLOW_LOG_INTERVAL) {
        ++state->held;
        return -1;
    }
    const int held = state->held;
    // A last of 0 means "never logged", so a time of 0 is stored as 1 to keep the next call inside
    // the interval.
    state->last = now == 0 ? 1 : now;
    state->held = 0;
    return held;
}

void allow_note_refused(const char *what, const sockaddr *peer, socklen_t len) {
    // Shared by every caller and every kind of connection, so one interval covers them all.
    static allow_log_state_t state;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Monotonic seconds, so a change of the wall clock neither floods the log nor silences it.
    const int held = allow_log_due(&state, now.tv_sec);
    if (held < 0) return;
    char addr[INET6_ADDRSTRLEN];
    allow_peer_text(peer, len, addr, sizeof addr);
    if (addr[0] == '\0') (void)snprintf(addr, sizeof addr, "?");
    log_info("Refused %s connection from %s: not in VELNA_ALLOW_FROM (%d more refused unlogged)\n",
             what, addr, held);
}
