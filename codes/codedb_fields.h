// How the gateway reads the fields of its code databases. Every reader of
// the files (the daemon's lookups, the web console, the MQTT bridge) takes a
// number and a name as the daemon does, because what the daemon does with a
// file is what the gateway does on the wire.
#pragma once

#include <climits>
#include <cstddef>
#include <string_view>

// The longest code name, in bytes. The lookups pass over a longer name as if
// the definition had none, a name command refuses a longer word, and the
// console writes none longer.
constexpr std::size_t CODE_NAME_MAX = 255;

// A number field as the lookups read it, as atoi does: white space (blank,
// \t \n \v \f \r), an optional sign, then decimal digits up to the first other
// character; 0 when no digit follows. A value beyond an int saturates at
// INT_MAX or INT_MIN instead of wrapping.
constexpr int codedb_number(std::string_view s) {
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    long long v = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        if (v <= INT_MAX) v = v * 10 + (s[i] - '0');
    }
    if (negative) v = -v;
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}
