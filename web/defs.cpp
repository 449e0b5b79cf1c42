#include "web/defs.h"

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "codes/codedb.h"
#include "codes/codedb_fields.h"
#include "web/checks.h"

namespace vweb {

std::vector<CodeName> read_code_names(const std::string &path, bool &ok, int *status) {
    std::vector<CodeName> out;
    std::vector<CodeDefEntry> defs;
    ok = codedb_read_defs(path.c_str(), defs, status);
    for (const CodeDefEntry &d : defs) {
        CodeName c;
        c.name = d.name;
        // As the daemon's lookups read it, so the list holds what they find.
        if (d.has_number) c.number = codedb_number(d.number);
        if (c.name.empty() || !d.has_number || c.number < 0) continue;
        c.sendable = c.number > 0 && c.number <= 999 && check_code_name(c.name).ok();
        out.push_back(std::move(c));
    }
    return out;
}

namespace {

struct FileClose {
    void operator()(FILE *f) const { (void)std::fclose(f); }
};

std::string digest_text(std::size_t size, std::uint64_t h) {
    char text[40];
    (void)std::snprintf(text, sizeof text, "%zx.%016" PRIx64, size, h);
    return text;
}

constexpr std::uint64_t FNV_OFFSET = 1469598103934665603ULL;
constexpr std::uint64_t FNV_PRIME = 1099511628211ULL;

std::uint64_t fnv(std::uint64_t h, const char *bytes, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        h ^= static_cast<unsigned char>(bytes[i]);
        h *= FNV_PRIME;
    }
    return h;
}

// The file's bytes, up to one past CODEDB_FILE_MAX (enough to know it is too
// large); false when it cannot be read, with missing set when it is absent.
bool read_bounded(const std::string &path, std::string &out, bool &missing) {
    out.clear();
    const std::unique_ptr<FILE, FileClose> f(std::fopen(path.c_str(), "rb"));
    missing = !f && errno == ENOENT;
    if (!f) return false;
    char chunk[65536];
    std::size_t n = 0;
    while (out.size() <= CODEDB_FILE_MAX && (n = std::fread(chunk, 1, sizeof chunk, f.get())) > 0)
        out.append(chunk, n);
    return std::ferror(f.get()) == 0;
}

}  // namespace

std::string file_digest(const std::string &path) {
    const std::unique_ptr<FILE, FileClose> f(std::fopen(path.c_str(), "rb"));
    if (!f) return errno == ENOENT ? "none" : "unreadable";
    char chunk[65536];
    std::size_t n = 0;
    std::size_t size = 0;
    std::uint64_t h = FNV_OFFSET;
    while ((n = std::fread(chunk, 1, sizeof chunk, f.get())) > 0) {
        h = fnv(h, chunk, n);
        size += n;
    }
    if (std::ferror(f.get())) return "unreadable";
    return digest_text(size, h);
}

std::string bytes_digest(const std::string &bytes) {
    return digest_text(bytes.size(), fnv(FNV_OFFSET, bytes.data(), bytes.size()));
}

TxListing tx_listing(const std::string &path) {
    // One listing is built at a time; readers that come meanwhile wait for it
    // and share it.
    static std::mutex mutex;
    static TxListing kept;
    const std::lock_guard<std::mutex> lock(mutex);
    if (kept.view && file_digest(path) == kept.digest) return kept;
    TxListing fresh;
    auto view = std::make_shared<TxView>();
    std::string bytes;
    bool missing = false;
    if (!read_bounded(path, bytes, missing)) {
        fresh.status = CODEDB_UNREADABLE;
        fresh.digest = missing ? "none" : "unreadable";
    } else {
        fresh.digest = bytes_digest(bytes);
        fresh.status = codedb_parse_tx_view(bytes, path.c_str(), *view);
    }
    // The listing of a file that could not be read is not kept: the file
    // may read at the next request.
    fresh.view = std::move(view);
    kept = fresh.status == CODEDB_READ_OK ? fresh : TxListing{};
    return fresh;
}

}  // namespace vweb
