// Load program for the code library: velna_codes convert of a 10,000-code
// file in each format, and the decoding of 10,000 captured frames.
//
//   build/bench/codes_bench [--reps N] [--codes PATH-TO-velna_codes]
//
// The file holds codes rendered from every protocol with varied parameters,
// named "key<N>". Each conversion is the whole program run (start, read,
// check, write to a file), timed from outside; the figure is the median of
// the runs. The frames are the same codes with every duration moved by up to
// 15 % either way, as a learned capture is; decode is timed in-process, and
// the share that decodes to the parameters they were rendered from is given.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "codes/codefile.h"
#include "codes/irp.h"

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int CODES = 10000;
constexpr double JITTER = 0.15;

std::vector<named_code_t> make_codes(std::mt19937 *rng) {
    const std::vector<irp_info_t> protos = irp_protocols();
    std::vector<named_code_t> codes;
    codes.reserve(CODES);
    for (int i = 0; i < CODES; ++i) {
        const irp_info_t &p = protos[static_cast<size_t>(i) % protos.size()];
        irp_args_t a;
        for (const irp_param_t &ps : p.params) {
            const int v = static_cast<int>((*rng)() % static_cast<unsigned>(ps.max + 1));
            (ps.name == 'D' ? a.d : ps.name == 'S' ? a.s : ps.name == 'F' ? a.f : a.t) = v;
        }
        named_code_t nc;
        nc.name = "key" + std::to_string(i + 1);
        std::string err;
        if (irp_render(p.name, a, &nc.code, &err) != 0) {
            (void)std::fprintf(stderr, "render %s: %s\n", p.name, err.c_str());
            std::exit(1);
        }
        codes.push_back(std::move(nc));
    }
    return codes;
}

void write_file(const std::string &path, const std::string &text) {
    FILE *f = std::fopen(path.c_str(), "w");
    if (!f || std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fclose(f) != 0) {
        std::perror(path.c_str());
        std::exit(1);
    }
}

// One run of velna_codes convert IN --to TO > OUT; seconds.
double run_convert(const std::string &prog, const std::string &in, const char *to,
                   const std::string &out) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> args = {prog, "convert", in, "--to", to};
    std::vector<char *> argv;
    argv.reserve(args.size() + 1);
    for (std::string &s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    const auto t0 = Clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv.data(), environ) != 0) {
        std::perror(prog.c_str());
        std::exit(1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    posix_spawn_file_actions_destroy(&fa);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        (void)std::fprintf(stderr, "convert %s --to %s failed\n", in.c_str(), to);
        std::exit(1);
    }
    return s;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
    int reps = 5;
    std::string prog = VELNA_CODES_PATH;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--reps") == 0) reps = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--codes") == 0) prog = argv[i + 1];
    }
    std::mt19937 rng(25);
    const std::vector<named_code_t> codes = make_codes(&rng);

    char tmpl[] = "/tmp/codes_bench.XXXXXX";
    const char *dir = mkdtemp(tmpl);
    if (dir == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    (void)std::printf("velna_codes convert of %d codes, median of %d runs\n", CODES, reps);
    (void)std::printf("%-8s %-8s %10s %12s\n", "from", "to", "file KiB", "time ms");
    const code_format_t from_formats[] = {code_format_t::pronto, code_format_t::sendir,
                                          code_format_t::ir, code_format_t::lirc,
                                          code_format_t::csv};
    for (code_format_t from : from_formats) {
        std::string text, err;
        if (codefile_export(codes, from, &text, &err) != 0) {
            (void)std::fprintf(stderr, "%s\n", err.c_str());
            return 1;
        }
        const std::string in = std::string(dir) + "/codes." + code_format_name(from);
        write_file(in, text);
        for (const char *to : {"pronto", "ir", "lirc"}) {
            std::vector<double> t;
            for (int r = 0; r < reps; ++r)
                t.push_back(run_convert(prog, in, to, std::string(dir) + "/out"));
            (void)std::printf("%-8s %-8s %10zu %12.1f\n", code_format_name(from), to,
                              text.size() / 1024, median(t) * 1e3);
        }
        (void)unlink(in.c_str());
    }
    (void)unlink((std::string(dir) + "/out").c_str());
    (void)rmdir(dir);

    // Captured frames: each duration off by up to JITTER either way.
    std::uniform_real_distribution<double> jitter(1 - JITTER, 1 + JITTER);
    std::vector<ir_code_t> frames;
    frames.reserve(codes.size());
    for (const named_code_t &nc : codes) {
        ir_code_t c = nc.code;
        c.protocol.clear();
        for (auto *seq : {&c.intro, &c.repeat})
            for (int &d : *seq) d = std::max(1, static_cast<int>(d * jitter(rng)));
        frames.push_back(std::move(c));
    }
    std::vector<double> t;
    t.reserve(static_cast<size_t>(reps));
    int same = 0;
    for (int r = 0; r < reps; ++r) {
        std::vector<ir_code_t> work = frames;
        const auto t0 = Clock::now();
        for (ir_code_t &c : work) irp_decode(&c);
        t.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
        if (r == 0)
            for (size_t i = 0; i < work.size(); ++i) {
                ir_code_t want = codes[i].code;
                want.protocol.clear();
                irp_decode(&want);  // the name the clean code decodes to
                same += irp_describe(work[i]) == irp_describe(want);
            }
    }
    const double s = median(t);
    (void)std::printf(
        "decode of %d frames jittered by up to %.0f %%: %.1f ms, %.1f us a frame, "
        "%d decode as their clean code\n",
        CODES, JITTER * 100, s * 1e3, s * 1e6 / CODES, same);

    // The same frames as learning decodes them: with a receiver's bias
    // estimated and taken off (several decodes a frame where the first does
    // not settle it).
    t.clear();
    int same_capture = 0;
    for (int r = 0; r < reps; ++r) {
        std::vector<ir_code_t> work = frames;
        const auto t0 = Clock::now();
        for (ir_code_t &c : work) {
            irp_fit_t fit;
            irp_decode_capture(&c, &fit);
        }
        t.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
        if (r == 0)
            for (size_t i = 0; i < work.size(); ++i) {
                ir_code_t want = codes[i].code;
                want.protocol.clear();
                irp_decode(&want);
                same_capture += irp_describe(work[i]) == irp_describe(want);
            }
    }
    const double sc = median(t);
    (void)std::printf(
        "capture decode (bias estimated) of the same frames: %.1f ms, %.1f us a frame, "
        "%d decode as their clean code\n",
        sc * 1e3, sc * 1e6 / CODES, same_capture);
    return 0;
}
