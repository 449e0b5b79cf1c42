#!/usr/bin/env bash
# Builds the gateway and runs every test: once in a normal build and once
# under AddressSanitizer + UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/deps.sh test

jobs=$(nproc 2>/dev/null || echo 2)

run_build() {
    local dir=$1
    shift
    cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
    ninja -C "$dir" -j"$jobs"
    ctest --test-dir "$dir" --output-on-failure -j"$jobs"
}

echo "== layering: no include cycle between the source folders"
python3 tools/layering.py -v
echo "== normal build"
run_build build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELNA_TESTS=ON -DVELNA_WERROR=ON
if command -v clang-tidy >/dev/null 2>&1; then
    echo "== clang-tidy (.clang-tidy): no finding in the daemon's, lanpoke's and the console's sources"
    bash tools/tidy.sh build
else
    echo "== clang-tidy skipped: not installed"
fi
echo "== Debian package of the normal build, installed into scratch roots"
bash packaging/package-test.sh build
echo "== AddressSanitizer + UndefinedBehaviorSanitizer build"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_build build-asan -DCMAKE_BUILD_TYPE=Debug -DVELNA_SANITIZE=ON -DVELNA_TESTS=ON -DVELNA_WERROR=ON
echo "== fuzzing: every target for 20 s (longer: bash fuzz/run.sh 600)"
VELNA_FUZZ_JOBS="$jobs" bash fuzz/run.sh 20
if bash packaging/cross-test.sh --check >/dev/null 2>&1; then
    echo "== ARM cross builds (arm64, armhf): unit and end-to-end tests under qemu-user"
    bash packaging/cross-test.sh
else
    echo "== ARM cross builds skipped: cross compilers, ARM libraries or qemu-user not installed"
fi
