// Load program for the code database lookups: the same lookups on the same
// files, answered from the kept forms and from a fresh parse of the file, at
// the database sizes integrators use.
//
//   build/bench/codedb_bench            [--reps N]
//
// Builds a scratch runtime tree in $TMPDIR, writes the databases, lets them
// age past the racy window (3 s), and prints for each size the median time of
// one lookup both ways, their ratio, and the memory the kept form holds next
// to the file's size. "cold" is a kept lookup after 64 MB of other memory
// went through the caches, as between two frames in the daemon; "racy" is a lookup in a file
// changed just now, which parses it and builds its kept form every time. The end-to-end figures
// through the daemon come from bench/codedb_e2e.py.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "codes/codedb.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string g_data;  // <tmp>/run/data

void write_file(const std::string &name, const std::string &text) {
    const std::string path = g_data + "/" + name;
    FILE *f = fopen(path.c_str(), "w");
    if (!f || fwrite(text.data(), 1, text.size(), f) != text.size() || fclose(f) != 0) {
        perror(path.c_str());
        exit(1);
    }
}

// A typical stored code: 34 pairs in the once form, as the gateway learns them.
std::string code_text(int seed, char sep) {
    std::string s;
    char w[8];
    auto add = [&](int v) {
        snprintf(w, sizeof w, "%04X", v);
        if (!s.empty()) s += sep;
        s += w;
    };
    add(0);
    add(0x6D);
    add(34);
    add(0);
    add(0x156);
    add(0xAB);
    for (int k = 0; k < 32; ++k) {
        add(0x15);
        add((seed >> (k % 12)) & 1 ? 0x40 : 0x15);
    }
    add(0x15);
    add(0x5E0 + seed % 7);
    return s;
}

// count codes in devices of at most 999 codes numbered from 0: code 999 is in
// none, so its lookup walks the whole file (the worst case).
std::string txcodes(int count) {
    std::string xml = "<?xml version=\"1.0\"?>\n<txcodes>\n";
    for (int first = 0, dev = 0; first < count; first += 999, ++dev) {
        char id[16];
        snprintf(id, sizeof id, "0A1B2C%02X", dev);
        xml += std::string(" <device><devid>") + id + "</devid>\n";
        for (int n = 0; n < std::min(999, count - first); ++n)
            xml += "  <Codes><type>0</type><number>" + std::to_string(n) + "</number><data>" +
                   code_text(first + n, '_') + "</data></Codes>\n";
        xml += " </device>\n";
    }
    return xml + "</txcodes>\n";
}

std::string rxcodes(int count) {
    std::string xml = "<?xml version=\"1.0\"?>\n<rxcodes>\n";
    for (int first = 0, dev = 0; first < count || dev == 0; first += 1000, ++dev) {
        char id[16];
        snprintf(id, sizeof id, "0A1B2C%02X", dev);
        xml += std::string(" <device><devid>") + id + "</devid><devtype>0</devtype>\n";
        for (int n = 0; n < std::min(1000, count - first); ++n)
            xml += "  <Codes><type>0</type><number>" + std::to_string(n) + "</number><data>" +
                   code_text(1 + first + n, '_') + "</data></Codes>\n";
        xml += " </device>\n";
    }
    return xml + "</rxcodes>\n";
}

std::string definitions(int count) {
    std::string xml = "<defs>\n";
    for (int n = 0; n < count; ++n)
        xml += " <def><name>CODE" + std::to_string(n) + "</name><number>" + std::to_string(n) +
               "</number></def>\n";
    return xml + "</defs>\n";
}

// Touching this much memory before a lookup pushes the kept forms out of the
// processor's caches, as the other programs of the machine do between two
// frames or commands reaching the daemon.
constexpr size_t EVICT_BYTES = 64u << 20;
std::vector<char> g_evict;

void evict_caches() {
    if (g_evict.empty()) g_evict.assign(EVICT_BYTES, 1);
    for (size_t k = 0; k < g_evict.size(); k += 64) g_evict[k] = static_cast<char>(g_evict[k] + 1);
}

template <class F>
double median_us(int reps, F &&f, bool cold = false) {
    std::vector<double> t;
    t.reserve(static_cast<size_t>(reps));
    for (int i = 0; i < reps; ++i) {
        if (cold) evict_caches();
        const auto t0 = Clock::now();
        f();
        t.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    std::nth_element(t.begin(), t.begin() + reps / 2, t.end());
    return t[static_cast<size_t>(reps / 2)];
}

// A lookup in a file changed just now: within the racy window every lookup
// parses the file and builds its kept form.
template <class F>
double racy_us(int reps, const char *name, const std::string &xml, F &&f) {
    write_file(name, xml);
    codedb_set_racy_window(1'000'000'000'000'000LL);
    const double t = median_us(reps, f);
    codedb_set_racy_window(-1);
    return t;
}

struct Row {
    std::string what;
    double kept_us, cold_us, racy_us, fresh_us;
    size_t file_bytes, kept_bytes;
};

void print(const Row &r) {
    printf(
        "| %-34s | %10.2f | %10.2f | %10.2f | %10.2f | %7.0f | %9zu | %9zu | %5.2f |\n",
        r.what.c_str(), r.kept_us, r.cold_us, r.racy_us, r.fresh_us, r.fresh_us / r.kept_us,
        r.file_bytes, r.kept_bytes,
        r.file_bytes ? static_cast<double>(r.kept_bytes) / static_cast<double>(r.file_bytes) : 0.0);
}

}  // namespace

int main(int argc, char **argv) {
    int reps = 41;
    for (int i = 1; i + 1 < argc; i += 2)
        if (strcmp(argv[i], "--reps") == 0) reps = std::max(1, atoi(argv[i + 1]));

    char tmpl[] = "/tmp/velna-bench-XXXXXX";
    const char *tmp_dir = getenv("TMPDIR");
    std::string base = tmp_dir && *tmp_dir ? std::string(tmp_dir) + "/velna-bench-XXXXXX" : tmpl;
    std::vector<char> b(base.begin(), base.end());
    b.push_back('\0');
    if (!mkdtemp(b.data())) {
        perror("mkdtemp");
        return 1;
    }
    const std::string root = std::string(b.data()) + "/run";
    g_data = root + "/data";
    for (const std::string &d : {root, g_data, root + "/a", root + "/a/b"}) mkdir(d.c_str(), 0755);
    if (chdir((root + "/a/b").c_str()) != 0) {
        perror("chdir");
        return 1;
    }

    const int tx_sizes[] = {10, 1000, 10000};
    const int rx_sizes[] = {0, 2000};
    std::vector<Row> rows;
    printf("| %-34s | %10s | %10s | %10s | %10s | %7s | %9s | %9s | %5s |\n", "lookup", "kept µs",
           "cold µs", "racy µs", "fresh µs", "ratio", "file B", "kept B", "kept/file");
    printf("|%s|%s|%s|%s|%s|%s|%s|%s|%s|\n", std::string(36, '-').c_str(),
           std::string(12, '-').c_str(), std::string(12, '-').c_str(), std::string(12, '-').c_str(),
           std::string(12, '-').c_str(), std::string(9, '-').c_str(), std::string(11, '-').c_str(),
           std::string(11, '-').c_str(), std::string(11, '-').c_str());

    // A received code of the stored shape that no stored code matches: every
    // stored code is compared, as for most frames a gateway hears.
    std::string received = "QSIRPULSE000 " + code_text(0, ' ');
    received.replace(received.size() - 4, 4, "0900");
    received.replace(13 + 5 * 6, 4, "0070");

    for (int n : tx_sizes) {
        const std::string xml = txcodes(n);
        write_file("txcodes.xml", xml);
        sleep(4);  // past the racy window: the file is kept from now on
        char buf[CODEDB_DATA_MAX + 1];
        int type = 0;
        codedb_set_cache(true);
        gethexcode("", 999, &type, buf);  // first reading
        const size_t before = codedb_cache_bytes();
        const long parses = codedb_parse_count();
        const double kept = median_us(reps, [&] { gethexcode("", 999, &type, buf); });
        const double cold = median_us(
            reps, [&] { gethexcode("", 999, &type, buf); }, true);
        if (codedb_parse_count() != parses) {
            fprintf(stderr, "the file was parsed again while unchanged\n");
            return 1;
        }
        codedb_set_cache(false);
        const double fresh = median_us(reps, [&] { gethexcode("", 999, &type, buf); });
        codedb_set_cache(true);
        const double racy =
            racy_us(reps, "txcodes.xml", xml, [&] { gethexcode("", 999, &type, buf); });
        rows.push_back({"QSIRCODE999 at " + std::to_string(n) + " tx codes", kept, cold, racy,
                        fresh, xml.size(), before});
        print(rows.back());
    }

    write_file("srcdefs.xml", definitions(1000));
    write_file("sinkdefs.xml", definitions(1000));
    for (int n : rx_sizes) {
        const std::string xml = rxcodes(n);
        write_file("rxcodes.xml", xml);
        sleep(4);
        char rbuf[267];
        const size_t before = codedb_cache_bytes();
        codedb_set_cache(true);
        if (find_rxcode("0A1B2C00", received.c_str(), rbuf) != -1) {
            fprintf(stderr, "the bench's received code matched a stored one\n");
            return 1;
        }
        const size_t kept_bytes = codedb_cache_bytes() - before;
        const double kept =
            median_us(reps, [&] { find_rxcode("0A1B2C00", received.c_str(), rbuf); });
        const double cold = median_us(
            reps, [&] { find_rxcode("0A1B2C00", received.c_str(), rbuf); }, true);
        codedb_set_cache(false);
        const double fresh =
            median_us(reps, [&] { find_rxcode("0A1B2C00", received.c_str(), rbuf); });
        codedb_set_cache(true);
        const double racy = racy_us(reps, "rxcodes.xml", xml,
                                    [&] { find_rxcode("0A1B2C00", received.c_str(), rbuf); });
        rows.push_back({"received code at " + std::to_string(n) + " rx codes", kept, cold, racy,
                        fresh, xml.size(), kept_bytes});
        print(rows.back());
    }
    std::string cleanup = "rm -rf '" + std::string(b.data()) + "'";
    if (chdir("/") == 0 && system(cleanup.c_str()) != 0) fprintf(stderr, "scratch tree left\n");
    return 0;
}
