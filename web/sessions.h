// What the console keeps to know its owner: the password's hash, the open
// sessions, the sign-in failures of each address and the API tokens. Every
// secret is kept only as a hash; each store has its own lock, as the
// server's workers use them at once.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vweb {

using SteadyClock = std::chrono::steady_clock;

// A fresh random secret: SECRET_BYTES from the system's generator, in hex.
std::string random_secret();
// The hex BLAKE2b-256 hash of a secret, the form in which stores keep it.
std::string secret_hash(std::string_view secret);

// Sessions of the console, in memory only: a restart ends them all.
class SessionStore {
  public:
    static constexpr auto IDLE = std::chrono::hours(12);
    static constexpr auto LIFETIME = std::chrono::hours(24 * 30);
    // Beyond this many open sessions the least recently used one ends.
    static constexpr std::size_t MAX_SESSIONS = 64;

    // Opens a session; gives its cookie token and its CSRF token.
    void open(SteadyClock::time_point now, std::string &token, std::string &csrf);
    // The CSRF token of the live session of a cookie token, marking it used
    // now; false when there is none (never opened, ended, idle too long or
    // too old).
    bool use(std::string_view token, SteadyClock::time_point now, std::string &csrf);
    void end(std::string_view token);
    void end_all();
    std::size_t count();

  private:
    struct Session {
        std::string csrf;
        SteadyClock::time_point opened;
        SteadyClock::time_point used;
    };
    std::mutex mutex_;
    std::map<std::string, Session> by_hash_;
};

// Sign-in failures by address. The first FREE_FAILURES failures in a row
// cost nothing; each one after that makes the address wait a delay that
// starts at FIRST_DELAY and doubles up to MAX_DELAY. IPv6 addresses are
// counted by their /64, which one client usually holds whole.
class Throttle {
  public:
    static constexpr int FREE_FAILURES = 5;
    static constexpr auto FIRST_DELAY = std::chrono::seconds(1);
    static constexpr auto MAX_DELAY = std::chrono::minutes(15);
    // Addresses remembered; beyond it the one whose wait ended first goes.
    static constexpr std::size_t MAX_ADDRESSES = 4096;

    // The key an address is counted under.
    static std::string key(const std::string &address);
    // The delay after n failures in a row.
    static std::chrono::seconds delay_after(int failures);

    // Whether the address may try now; otherwise the whole seconds to wait.
    bool may_try(const std::string &address, SteadyClock::time_point now, long &wait_s);
    // Counts a failure; gives the number of failures in a row.
    int failed(const std::string &address, SteadyClock::time_point now);
    // Takes a guess of the address: counted as a failure as it starts, so
    // that guesses sent at once each meet the delay of those before them (a
    // right one is forgotten by succeeded). False, with the whole seconds to
    // wait, when the address must wait; else failures is its count in a row.
    bool guess(const std::string &address, SteadyClock::time_point now, long &wait_s,
               int &failures);
    // A guess taken by guess() was wrong: the wait its count earned runs
    // from now, when the client hears of it, not from its start.
    void wrong(const std::string &address, SteadyClock::time_point now);
    void succeeded(const std::string &address);

  private:
    struct Record {
        int failures = 0;
        SteadyClock::time_point until;
    };
    int failed_locked(const std::string &key, SteadyClock::time_point now);
    std::mutex mutex_;
    std::map<std::string, Record> records_;
};

// The console password as an Argon2id hash in one file (one line). The file
// is read again whenever it changes on disk, so that `velna_web passwd` acts
// on a running console.
class PasswordFile {
  public:
    enum class State { unset, set, unreadable };
    static constexpr std::size_t MIN_LENGTH = 8;
    static constexpr std::size_t MAX_LENGTH = 1024;

    explicit PasswordFile(std::string path);
    const std::string &path() const { return path_; }

    // The file's state now; generation changes whenever the hash does.
    State state(std::uint64_t *generation = nullptr);
    // Whether password is the one set. Always hashes, so that a wrong
    // password takes as long as the right one; false when none is set.
    bool verify(std::string_view password);
    // Sets the password (only when it is unset, with only_if_unset). Gives
    // "" or a message.
    std::string set(std::string_view password, bool only_if_unset = false);

    // The checks of a new password; "" or a message.
    static std::string check_new(std::string_view password);

  private:
    State refresh_locked();

    std::string path_;
    std::mutex mutex_;
    std::string hash_;
    State state_ = State::unset;
    std::uint64_t generation_ = 0;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    std::int64_t mtime_ns_ = -1;
    off_t size_ = -1;
};

// API tokens for scripts, kept hashed in a file of lines
// "<id> <hash> <created, Unix seconds> <name>".
class TokenStore {
  public:
    static constexpr std::size_t MAX_TOKENS = 32;
    struct Entry {
        std::string id;
        std::string hash;
        long long created = 0;
        std::string name;
    };

    explicit TokenStore(std::string path);
    // Makes a token; gives its secret (shown once) and fills entry, or gives
    // "" with a message in error.
    std::string create(const std::string &name, Entry &entry, std::string &error);
    // False when no token has that id (or the file could not be written).
    bool revoke(const std::string &id, std::string &error);
    std::vector<Entry> list();
    // The name of the token whose secret this is; false when none.
    bool check(std::string_view token, std::string &name);

  private:
    bool load_locked();
    bool save_locked(const std::vector<Entry> &entries, std::string &error);

    std::string path_;
    std::mutex mutex_;
    std::vector<Entry> entries_;
    std::int64_t mtime_ns_ = -2;
    ino_t ino_ = 0;
    off_t size_ = -1;
};

// Writes text to path through a new file in the same directory renamed over
// it, mode 0640, keeping the group of the file it replaces where it can (the
// directory's set-group-ID bit gives a new file the console's group). Gives
// "" or a message.
std::string replace_file(const std::string &path, std::string_view text);

}  // namespace vweb
