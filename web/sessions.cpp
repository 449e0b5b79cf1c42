/*
 * Keeps what the console checks its owner against: an in-memory session table keyed by token hash,
 * a failure count per address with growing waits, a password hash file read again when its
 * identity on disk changes, and a file of hashed API tokens, all built on libsodium. Secrets come
 * from random_secret as hex and are stored only as secret_hash output, so neither memory nor the
 * files hold a secret itself. Each store's methods that touch its state take its own mutex, and
 * the *_locked helpers expect it held. Argon2id work is serialized by hash_mutex, which set takes
 * inside a PasswordFile's own lock. Files are rewritten whole through replace_file and read with a
 * size limit.
 */
#include "web/sessions.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "web/credentials.h"

namespace vweb {
namespace {

// Argon2id at libsodium's interactive cost (64 MiB, two passes): a fraction
// of a second on a board. One hash at a time, so that a burst of sign-ins
// from many addresses cannot take the board's memory.
std::mutex hash_mutex;

void sodium_ready() {
    // Initialized once, thread-safely, on first use; every public entry that needs randomness or
    // hashing calls this first.
    static const bool ready = sodium_init() >= 0;
    if (!ready) std::abort();  // no random source: nothing here can be trusted
}

std::string hex(const unsigned char *bytes, std::size_t n) {
    // sodium_bin2hex writes a terminating NUL, hence the extra byte that pop_back drops: 32 bytes
    // give a 65-byte buffer and 64 hex characters.
    std::string out(n * 2 + 1, '\0');
    sodium_bin2hex(out.data(), out.size(), bytes, n);
    out.pop_back();
    return out;
}

std::string_view trim_space(std::string_view s) {
    // Only newline, carriage return and space are trimmed at the end and only spaces at the start;
    // a tab is kept and so makes the text unparseable as a hash.
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) {
        s.remove_suffix(1);
    }
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    return s;
}

std::int64_t mtime_ns(const struct stat &st) {
    // Folds seconds and nanoseconds into one comparable number: 2 s and 5 ns give 2000000005.
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// The whole of a small file; false when it cannot be read.
bool read_small_file(const std::string &path, std::string &out, std::size_t limit) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    out.clear();
    std::array<char, 4096> buf{};
    for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        // The limit counts bytes so far plus this chunk, so a file of exactly limit bytes is read
        // and one byte more fails; out may then hold a partial prefix.
        if (n < 0 || out.size() + static_cast<std::size_t>(n) > limit) {
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        out.append(buf.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    return true;
}

}  // namespace

std::string random_secret() {
    sodium_ready();
    std::array<unsigned char, SECRET_BYTES> bytes{};
    randombytes_buf(bytes.data(), bytes.size());
    // The result is always 2 * SECRET_BYTES hex characters.
    return hex(bytes.data(), bytes.size());
}

std::string secret_hash(std::string_view secret) {
    sodium_ready();
    std::array<unsigned char, crypto_generichash_BYTES> digest{};
    // Unkeyed, so equal secrets always give equal hashes, which is what lets the stores find a
    // secret by its hash.
    crypto_generichash(digest.data(), digest.size(),
                       reinterpret_cast<const unsigned char *>(secret.data()), secret.size(),
                       nullptr, 0);
    return hex(digest.data(), digest.size());
}

// ---- sessions ------------------------------------------------------------------

void SessionStore::open(SteadyClock::time_point now, std::string &token, std::string &csrf) {
    // Both secrets are drawn before locking, so the lock is held only for the map update.
    token = random_secret();
    csrf = random_secret();
    std::lock_guard<std::mutex> lock(mutex_);
    // Evicting before inserting keeps the table at MAX_SESSIONS at most; the victim is the session
    // with the oldest last use, not the oldest opening.
    if (by_hash_.size() >= MAX_SESSIONS) {
        const auto oldest = std::min_element(
            by_hash_.begin(), by_hash_.end(),
            [](const auto &a, const auto &b) { return a.second.used < b.second.used; });
        by_hash_.erase(oldest);
    }
    // Only the hash is the key, so the cookie token itself is never kept; the CSRF token is kept
    // in clear to be handed back by use.
    by_hash_[secret_hash(token)] = Session{csrf, now, now};
}

bool SessionStore::use(std::string_view token, SteadyClock::time_point now, std::string &csrf) {
    // A malformed token is refused before any hashing or locking.
    if (!is_secret_hex(token)) return false;
    const std::string key = secret_hash(token);
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = by_hash_.find(key);
    if (it == by_hash_.end()) return false;
    // Both limits are inclusive: a session last used 12 hours ago to the tick is already gone, and
    // an expired session is removed here rather than by a sweep.
    if (now - it->second.used >= IDLE || now - it->second.opened >= LIFETIME) {
        by_hash_.erase(it);
        return false;
    }
    it->second.used = now;
    csrf = it->second.csrf;
    return true;
}

void SessionStore::end(std::string_view token) {
    // Any text is hashed; an unknown token simply erases nothing.
    const std::string key = secret_hash(token);
    std::lock_guard<std::mutex> lock(mutex_);
    by_hash_.erase(key);
}

void SessionStore::end_all() {
    std::lock_guard<std::mutex> lock(mutex_);
    by_hash_.clear();
}

std::size_t SessionStore::count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return by_hash_.size();
}

// ---- throttling ------------------------------------------------------------------

std::string Throttle::key(const std::string &address) {
    in6_addr v6{};
    // The NUL check keeps c_str from cutting the text short, which would let inet_pton parse only
    // a prefix; such an address is used as it stands.
    if (address.find('\0') == std::string::npos && inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
        if (IN6_IS_ADDR_V4MAPPED(&v6)) return address.substr(address.rfind(':') + 1);
        // Zeroing the interface half puts 2001:db8::1 and 2001:db8::2 under the one key
        // 2001:db8::/64.
        std::fill(v6.s6_addr + 8, v6.s6_addr + 16, 0);
        std::array<char, INET6_ADDRSTRLEN> text{};
        inet_ntop(AF_INET6, &v6, text.data(), text.size());
        return std::string(text.data()) + "/64";
    }
    return address;
}

std::chrono::seconds Throttle::delay_after(int failures) {
    // Traced: 4 failures give 0, 5 give 1 s, 6 give 2 s, 14 give 512 s, and 15 would give 1024 s
    // but is capped to 900 s.
    if (failures < FREE_FAILURES) return std::chrono::seconds(0);
    const int doublings = failures - FREE_FAILURES;
    // Shortcut that keeps the shift small; failures are capped at 1000, so without it the shift
    // could exceed 63 bits.
    if (doublings >= 20) return MAX_DELAY;
    return std::min<std::chrono::seconds>(FIRST_DELAY * (1LL << doublings), MAX_DELAY);
}

bool Throttle::may_try(const std::string &address, SteadyClock::time_point now, long &wait_s) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = records_.find(key(address));
    // wait_s is left untouched when the address may try.
    if (it == records_.end() || now >= it->second.until) return true;
    // Rounding up and the floor of 1 mean 0.2 s left is reported as 1 s, never 0.
    const auto left = std::chrono::ceil<std::chrono::seconds>(it->second.until - now);
    wait_s = static_cast<long>(std::max<long long>(1, left.count()));
    return false;
}

int Throttle::failed(const std::string &address, SteadyClock::time_point now) {
    const std::string k = key(address);
    std::lock_guard<std::mutex> lock(mutex_);
    return failed_locked(k, now);
}

bool Throttle::guess(const std::string &address, SteadyClock::time_point now, long &wait_s,
                     int &failures) {
    const std::string k = key(address);
    std::lock_guard<std::mutex> lock(mutex_);
    // The check and the count happen under one lock, so of two guesses arriving together the
    // second sees the first's failure and its delay.
    if (const auto it = records_.find(k); it != records_.end() && now < it->second.until) {
        const auto left = std::chrono::ceil<std::chrono::seconds>(it->second.until - now);
        wait_s = static_cast<long>(std::max<long long>(1, left.count()));
        return false;
    }
    // failures is written only on this path; a refused guess leaves it as it was.
    failures = failed_locked(k, now);
    return true;
}

void Throttle::wrong(const std::string &address, SteadyClock::time_point now) {
    const std::string k = key(address);
    std::lock_guard<std::mutex> lock(mutex_);
    if (const auto it = records_.find(k); it != records_.end()) {
        // max never shortens a wait; if the record was erased by succeeded or evicted meanwhile,
        // nothing is set.
        it->second.until = std::max(it->second.until, now + delay_after(it->second.failures));
    }
}

int Throttle::failed_locked(const std::string &k, SteadyClock::time_point now) {
    auto it = records_.find(k);
    if (it == records_.end()) {
        // Full table: the record whose wait ended earliest is dropped, which is usually one no
        // longer waiting.
        if (records_.size() >= MAX_ADDRESSES) {
            records_.erase(std::min_element(
                records_.begin(), records_.end(),
                [](const auto &a, const auto &b) { return a.second.until < b.second.until; }));
        }
        // A new record starts at 0 and is counted to 1 just below.
        it = records_.emplace(k, Record{}).first;
    }
    Record &r = it->second;
    // Capped at 1000 so the count cannot overflow under endless guessing.
    if (r.failures < 1000) ++r.failures;
    r.until = now + delay_after(r.failures);
    return r.failures;
}

void Throttle::succeeded(const std::string &address) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Erases by key, so a success clears the whole /64 of an IPv6 client.
    records_.erase(key(address));
}

// ---- the password ----------------------------------------------------------------

PasswordFile::PasswordFile(std::string path) : path_(std::move(path)) {
    sodium_ready();
}

PasswordFile::State PasswordFile::refresh_locked() {
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) {
        // A missing file means no password yet; any other stat error is unreadable.
        const State now = errno == ENOENT ? State::unset : State::unreadable;
        // generation moves only when a hash was held, so repeated failures do not keep bumping it.
        if (!hash_.empty()) ++generation_;
        hash_.clear();
        ino_ = 0;
        // -1 cannot match a real file's time, so the next successful stat re-reads the file.
        mtime_ns_ = -1;
        state_ = now;
        return state_;
    }
    if (st.st_dev == dev_ && st.st_ino == ino_ && mtime_ns(st) == mtime_ns_ &&
        st.st_size == size_) {
        return state_;
    }
    std::string text;
    std::string hash;
    State now = State::unreadable;
    if (read_small_file(path_, text, 4096)) {
        hash = std::string(trim_space(text));
        if (hash.empty()) {
            now = State::unset;
        } else if (hash.starts_with("$argon2id$") && hash.size() < crypto_pwhash_STRBYTES) {
            now = State::set;
        } else {
            hash.clear();
        }
    }
    // Compared as text, so rewriting the same hash does not count as a change.
    if (hash != hash_) ++generation_;
    hash_ = hash;
    state_ = now;
    // The identity is recorded even for an unreadable file, so it is not read again until it
    // changes.
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    mtime_ns_ = mtime_ns(st);
    size_ = st.st_size;
    return state_;
}

PasswordFile::State PasswordFile::state(std::uint64_t *generation) {
    std::lock_guard<std::mutex> lock(mutex_);
    const State s = refresh_locked();
    // generation is optional; null skips it.
    if (generation) *generation = generation_;
    return s;
}

bool PasswordFile::verify(std::string_view password) {
    std::string hash;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The hash is copied under mutex_ and the slow verification runs after releasing it, so
        // state calls are not held up by hashing.
        if (refresh_locked() == State::set) hash = hash_;
    }
    // Built once, from a random secret that is never kept; if hashing it fails it stays empty and
    // every check against it fails at once.
    static const std::string unset_stand_in = [] {
        std::array<char, crypto_pwhash_STRBYTES> out{};
        std::lock_guard<std::mutex> lock(hash_mutex);
        const std::string filler = random_secret();
        if (crypto_pwhash_str(out.data(), filler.data(), filler.size(),
                              crypto_pwhash_OPSLIMIT_INTERACTIVE,
                              crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
            return std::string();
        }
        return std::string(out.data());
    }();
    // Without a password the work is the same, against a hash nobody knows.
    const bool real = !hash.empty();
    const std::string &against = real ? hash : unset_stand_in;
    std::lock_guard<std::mutex> lock(hash_mutex);
    const bool match =
        !against.empty() &&
        crypto_pwhash_str_verify(against.c_str(), password.data(), password.size()) == 0;
    return real && match;
}

namespace {

// The length of the well-formed UTF-8 sequence at s[i] when it is not a
// control character (C0, DEL, C1), else 0. Overlong forms, surrogates and
// code points above U+10FFFF are not well-formed.
std::size_t typeable_sequence(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    // Printable ASCII is one byte; tab, line ends, escape and DEL fall to the lead-byte checks and
    // are refused.
    if (b0 >= 0x20 && b0 < 0x7f) return 1;
    std::size_t n = 0;
    std::uint32_t cp = 0;
    // 0xc0 and 0xc1 would only start overlong two-byte forms, and leads above 0xf4 would exceed
    // U+10FFFF, so they are refused outright.
    if (b0 >= 0xc2 && b0 <= 0xdf) {
        n = 2;
        cp = b0 & 0x1fu;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
        n = 3;
        cp = b0 & 0x0fu;
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
        n = 4;
        cp = b0 & 0x07u;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is refused.
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xc0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3fu);
    }
    static constexpr std::array<std::uint32_t, 5> min_for_length{0, 0, 0x80, 0x800, 0x10000};
    // Indexed by length: E0 80 80 decodes to 0, below 0x800, and is refused as overlong; F4 90 80
    // 80 decodes to 0x110000 and is refused as too high.
    if (cp < min_for_length[n] || cp > 0x10ffff) return 0;
    if (cp >= 0xd800 && cp <= 0xdfff) return 0;
    // Refuses the C1 controls U+0080 to U+009F written as C2 80 to C2 9F; C2 A0, the no-break
    // space, passes.
    if (cp < 0xa0) return 0;
    return n;
}

}  // namespace

std::string PasswordFile::check_new(std::string_view password) {
    // Both limits count bytes: four two-byte characters make 8 and pass the minimum.
    if (password.size() < MIN_LENGTH) {
        return "The password must have at least " + std::to_string(MIN_LENGTH) + " characters.";
    }
    if (password.size() > MAX_LENGTH) {
        return "The password must have at most " + std::to_string(MAX_LENGTH) + " bytes.";
    }
    // Only what the sign-in page can send: a password that cannot be typed
    // into it would lock its owner out.
    for (std::size_t i = 0; i < password.size();) {
        const std::size_t n = typeable_sequence(password, i);
        if (n == 0) {
            return "The password must be UTF-8 text without control characters (no tab, no "
                   "escape, no line end).";
        }
        i += n;
    }
    return {};
}

std::string PasswordFile::set(std::string_view password, bool only_if_unset) {
    // Checked before locking, so a bad password costs no hashing or file work.
    if (std::string problem = check_new(password); !problem.empty()) return problem;
    std::lock_guard<std::mutex> lock(mutex_);
    // mutex_ is held from this check through the write, so two first-time setups cannot both see
    // unset and both write.
    if (only_if_unset && refresh_locked() != State::unset) {
        return "The password is already set: sign in.";
    }
    std::array<char, crypto_pwhash_STRBYTES> out{};
    {
        std::lock_guard<std::mutex> hashing(hash_mutex);
        if (crypto_pwhash_str(out.data(), password.data(), password.size(),
                              crypto_pwhash_OPSLIMIT_INTERACTIVE,
                              crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
            return "Out of memory while hashing the password.";
        }
    }
    if (std::string problem = replace_file(path_, std::string(out.data()) + "\n");
        !problem.empty()) {
        return problem;
    }
    // Reads back what was just written, taking the new file's identity and advancing generation.
    refresh_locked();
    return {};
}

// ---- API tokens --------------------------------------------------------------------

TokenStore::TokenStore(std::string path) : path_(std::move(path)) {
    sodium_ready();
}

bool TokenStore::load_locked() {
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) {
        // An unreadable file keeps the entries already loaded and reports failure.
        if (errno != ENOENT) return false;
        entries_.clear();
        // -1 marks a missing file; the next stat that succeeds differs from it and loads the file.
        mtime_ns_ = -1;
        return true;
    }
    if (st.st_ino == ino_ && mtime_ns(st) == mtime_ns_ && st.st_size == size_) return true;
    std::string text;
    if (!read_small_file(path_, text, std::size_t{64} * 1024)) return false;
    std::vector<Entry> entries;
    std::size_t i = 0;
    // At most MAX_TOKENS lines are kept; a last line without a newline is still read.
    while (i < text.size() && entries.size() < MAX_TOKENS) {
        const std::size_t nl = text.find('\n', i);
        const std::string line = text.substr(i, nl == std::string::npos ? nl : nl - i);
        i = nl == std::string::npos ? text.size() : nl + 1;
        // <id> <hash> <created> <name>: lines that are not are passed over.
        const std::size_t a = line.find(' ');
        const std::size_t b = a == std::string::npos ? a : line.find(' ', a + 1);
        const std::size_t c = b == std::string::npos ? b : line.find(' ', b + 1);
        if (c == std::string::npos) continue;
        // The name is everything after the third space, so it may contain spaces:
        // 0123456789abcdef, a hash, 42 and backup job split into those four fields.
        Entry e{line.substr(0, a), line.substr(a + 1, b - a - 1), 0, line.substr(c + 1)};
        char *end = nullptr;
        const std::string created = line.substr(b + 1, c - b - 1);
        e.created = std::strtoll(created.c_str(), &end, 10);
        // end at the start rejects an empty number and *end rejects trailing text such as 42x.
        if (e.id.size() != 16 || !is_secret_hex(e.hash) || end == created.c_str() || *end ||
            !valid_token_name(e.name)) {
            continue;
        }
        entries.push_back(std::move(e));
    }
    entries_ = std::move(entries);
    ino_ = st.st_ino;
    mtime_ns_ = mtime_ns(st);
    size_ = st.st_size;
    return true;
}

bool TokenStore::save_locked(const std::vector<Entry> &entries, std::string &error) {
    std::string text;
    for (const Entry &e : entries) {
        text += e.id + " " + e.hash + " " + std::to_string(e.created) + " " + e.name + "\n";
    }
    error = replace_file(path_, text);
    if (!error.empty()) return false;
    // entries_ changes only after the file is written, so a failed write leaves memory matching
    // the old file.
    entries_ = entries;
    // -2 matches neither a real time nor the missing marker, forcing a reload.
    mtime_ns_ = -2;  // read back at the next use, to learn the file's identity
    return true;
}

std::string TokenStore::create(const std::string &name, Entry &entry, std::string &error) {
    if (!valid_token_name(name)) {
        error = "A token's name is 1 to 40 printable characters.";
        return {};
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Loaded first so the count and the new file build on what is on disk now.
    if (!load_locked()) {
        error = "The tokens file cannot be read.";
        return {};
    }
    if (entries_.size() >= MAX_TOKENS) {
        error = "There are " + std::to_string(MAX_TOKENS) + " tokens already: revoke one first.";
        return {};
    }
    std::string secret = std::string(API_TOKEN_PREFIX) + random_secret();
    // The id is the first 16 hex characters of a second random secret; created is wall-clock
    // seconds, unlike the steady clock used for sessions.
    entry = Entry{random_secret().substr(0, 16), secret_hash(secret),
                  static_cast<long long>(std::time(nullptr)), name};
    std::vector<Entry> next = entries_;
    next.push_back(entry);
    if (!save_locked(next, error)) return {};
    return secret;
}

bool TokenStore::revoke(const std::string &id, std::string &error) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!load_locked()) {
        error = "The tokens file cannot be read.";
        return false;
    }
    std::vector<Entry> next;
    for (const Entry &e : entries_) {
        // Every entry with that id is dropped.
        if (e.id != id) next.push_back(e);
    }
    if (next.size() == entries_.size()) {
        error = "No such token.";
        return false;
    }
    return save_locked(next, error);
}

std::vector<TokenStore::Entry> TokenStore::list() {
    std::lock_guard<std::mutex> lock(mutex_);
    // A read failure gives an empty list, the same as no tokens.
    if (!load_locked()) return {};
    return entries_;
}

bool TokenStore::check(std::string_view token, std::string &name) {
    const std::string hash = secret_hash(token);
    std::lock_guard<std::mutex> lock(mutex_);
    if (!load_locked()) return false;
    bool found = false;
    for (const Entry &e : entries_) {
        // Every entry is compared in full, in constant time.
        if (sodium_memcmp(e.hash.data(), hash.data(), hash.size()) == 0) {
            found = true;
            name = e.name;
        }
    }
    return found;
}

// ---- files -------------------------------------------------------------------------

std::string replace_file(const std::string &path, std::string_view text) {
    std::string tmp = path + ".XXXXXX";
    // Same directory as path, so the rename stays on one file system and replaces the file in one
    // step.
    const int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) {
        return "Cannot write beside " + path + ": " + std::strerror(errno) + ".";
    }
    // The mode is set before any content is written.
    bool ok = fchmod(fd, 0640) == 0;
    struct stat old {};
    if (ok && ::stat(path.c_str(), &old) == 0) {
        // The group that lets the console read it; may fail when not ours.
        (void)!fchown(fd, static_cast<uid_t>(-1), old.st_gid);
    }
    std::size_t done = 0;
    while (ok && done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // Synced before the rename, so path never names a file whose content is not yet on disk.
    ok = ok && fsync(fd) == 0;
    // Saved here because close may change errno.
    const int err = errno;
    ok = ::close(fd) == 0 && ok;
    if (ok && ::rename(tmp.c_str(), path.c_str()) == 0) return {};
    // The reported error is rename's when everything before it succeeded, else the saved one; the
    // temporary file is removed in both cases.
    std::string message = "Cannot write " + path + ": " + std::strerror(ok ? errno : err) + ".";
    ::unlink(tmp.c_str());
    return message;
}

}  // namespace vweb
