/*
 * Implements the shared set-up for the fuzz targets: a scratch directory tree deleted at exit, a
 * silenced standard output, a fork hook that aborts, a write-only null descriptor, a pipe helper
 * and a line cutter. The tree's paths live in file-level strings so the exit handler knows what to
 * remove. Every failure goes through fuzz_fail, which aborts so the fuzzer keeps the input.
 */
#include "fuzz_support.h"

#include <fcntl.h>
#include <ftw.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/wire.h"

namespace {

// Only fuzz_scratch_tree sets this; while it is empty, remove_tree does nothing.
std::string g_tmp;   // <tmp>, removed at exit
std::string g_root;  // <tmp>/run

// Returning 0 keeps nftw walking even when remove fails, so one entry that cannot be removed does
// not stop the rest.
int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
    remove(path);
    return 0;
}

void remove_tree() {
    if (g_tmp.empty()) return;
    // Leaves the tree first, since the process works inside <tmp>/run/a/b.
    if (chdir("/") != 0) return;
    // FTW_DEPTH visits a directory's contents before the directory itself, so each directory is
    // empty when it is removed. FTW_PHYS does not follow symbolic links.
    nftw(g_tmp.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

void refuse_fork() {
    fuzz_fail("a child process was started");
}

}  // namespace

void fuzz_fail(const char *what) {
    fprintf(stderr, "FUZZ CHECK FAILED: %s\n", what);
    abort();
}

const std::string &fuzz_scratch_tree(bool with_data) {
    // Later calls return the first tree whatever with_data says, so the exit handler is registered
    // only once.
    if (!g_root.empty()) return g_root;
    char tmpl[] = "/tmp/velna-fuzz-XXXXXX";
    if (!mkdtemp(tmpl)) fuzz_fail("cannot create the scratch tree");
    g_tmp = tmpl;
    g_root = g_tmp + "/run";
    // The empty suffix creates run itself; the order matters because each mkdir needs its parent
    // to exist.
    for (const char *sub : {"", "/a", "/a/b"})
        if (mkdir((g_root + sub).c_str(), 0755) != 0) fuzz_fail("cannot create the scratch tree");
    if (with_data && mkdir((g_root + "/data").c_str(), 0755) != 0)
        fuzz_fail("cannot create the scratch data directory");
    if (chdir((g_root + "/a/b").c_str()) != 0) fuzz_fail("cannot enter the scratch tree");
    atexit(remove_tree);
    return g_root;
}

void fuzz_write_file(const std::string &path, const char *text, size_t len) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) fuzz_fail("cannot write a fixture file");
    size_t off = 0;
    while (off < len) {
        ssize_t n = write(fd, text + off, len - off);
        if (n <= 0) fuzz_fail("cannot write a fixture file");
        off += static_cast<size_t>(n);
    }
    close(fd);
}

void fuzz_quiet_and_childless() {
    static bool done = false;
    if (done) return;
    done = true;
    // libFuzzer reports on standard error; standard output only carries the
    // daemon's progress lines, which the daemon itself sends nowhere.
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0 || dup2(null, STDOUT_FILENO) < 0) fuzz_fail("cannot silence standard output");
    close(null);
    // The prepare handler runs in the parent before any fork, so the abort happens before a child
    // exists.
    pthread_atfork(refuse_fork, nullptr, nullptr);
}

int fuzz_null_fd() {
    // Opened on the first call only, then kept open for the rest of the process.
    static int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fd <= 0) fuzz_fail("cannot open the null device");
    return fd;
}

fuzz_pipe_t fuzz_make_pipe() {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) fuzz_fail("cannot create a pipe");
    // With a non-blocking read end, readers of an empty pipe get an error instead of waiting; the
    // write end still blocks.
    fcntl(p[0], F_SETFL, fcntl(p[0], F_GETFL) | O_NONBLOCK);
    return {p[0], p[1]};
}

void fuzz_drain(int fd, std::string *out) {
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        // On an empty pipe the non-blocking read returns -1 and ends the loop; once the write end
        // is closed, it returns 0.
        if (n <= 0) return;
        if (out) out->append(buf, static_cast<size_t>(n));
    }
}

void fuzz_each_line(const uint8_t *data, size_t size,
                    const std::function<void(const char *line, int len)> &fn) {
    const char *p = reinterpret_cast<const char *>(data);
    const char *end = p + size;
    while (p < end) {
        const char *cr = static_cast<const char *>(memchr(p, '\r', static_cast<size_t>(end - p)));
        const char *stop = cr ? cr : end;
        const char *start = p;
        while (start < stop && static_cast<unsigned char>(*start) <= 32) ++start;
        // Longer lines are cut at MAX_LINE, not split; the bytes after that up to the next
        // carriage return are dropped.
        const size_t len =
            std::min(static_cast<size_t>(stop - start), static_cast<size_t>(MAX_LINE));
        std::unique_ptr<char[]> line(new char[len]);
        memcpy(line.get(), start, len);
        fn(line.get(), static_cast<int>(len));
        // A last piece without a carriage return still counts as a line. Input ending in a
        // carriage return yields no extra empty line, while "\r\r" yields two empty ones.
        p = cr ? cr + 1 : end;
    }
}
