// Small helpers shared by the unit tests: pseudo-terminal transceivers, a
// scratch runtime tree, and a capture of the log.
#pragma once

#include <string>
#include <vector>

// A pseudo-terminal pair standing in for a transceiver: the daemon side
// (slave, raw mode) goes into serial_sock; the test drives the master.
struct PtyPair {
    int master = -1;
    int slave = -1;
    PtyPair();
    ~PtyPair();
    PtyPair(const PtyPair &) = delete;
    PtyPair &operator=(const PtyPair &) = delete;
    // Everything the daemon side wrote so far (waits up to ms for the first byte).
    std::string read_all(int ms = 50) const;
    void write_bytes(const std::string &bytes) const;
};

// A scratch runtime tree <tmp>/run/a/b with <tmp>/run/data, <tmp>/run/python
// and <tmp>/run/bin; the constructor changes into a/b, the destructor back.
struct ScratchTree {
    std::string root;  // <tmp>/run
    std::string old_cwd;
    ScratchTree();
    ~ScratchTree();
    void write_file(const std::string &rel_to_root, const std::string &text,
                    bool executable = false) const;
};

// Captures log messages while alive.
struct LogCapture {
    LogCapture();
    ~LogCapture();
    static std::vector<std::string> &lines();  // "info: ..." / "error: ..."
    bool contains(const std::string &needle) const;
};

// True when the cross build's test runner says the tests run under qemu-user
// (VELNA_UNDER_QEMU=1). Used only next to a check of the emulator's own gap,
// so that a missing feature of the emulator is never mistaken for ours.
bool under_emulator();

std::string hex(const std::string &bytes);   // "ff ff 00 53"
std::string unhex(const std::string &text);  // "ff ff 00 53" -> bytes
