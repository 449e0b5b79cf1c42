#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each one in turn for a bounded time.
#
#   bash fuzz/run.sh            20 s per target (the test suite's run)
#   bash fuzz/run.sh 600        a longer campaign: 10 minutes per target
#   bash fuzz/run.sh 60 pronto  only the named targets
#
# The committed corpus (fuzz/corpus/<target>/) is only read; inputs the
# fuzzer finds go to a scratch corpus, and crashes to
# $VELNA_FUZZ_OUT/<target>/ (default: <build dir>/fuzz-out). Exits non-zero
# when any target crashed, leaked, hung or reported a sanitizer error.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$(pwd)

seconds=${1:-20}
shift || true
case $seconds in
    '' | *[!0-9]*)
        echo "usage: $0 [seconds-per-target] [target...]" >&2
        exit 2
        ;;
esac

all_targets=(framer_native itach itach_unit rx_frames pronto codedb codedb_cache lanpoke_url http_line web_guard
    allow_list web_auth irp codefile learn db_backup xml_codes home)
targets=("$@")

# Longest input per target: a text stream of a few full rings, a frame
# stream of a few transceiver rings, a database file of a few kilobytes, a
# program of database changes and lookups.
max_len() {
    case $1 in
        framer_native | itach | itach_unit | rx_frames | http_line) echo 4096 ;;
        pronto) echo 8192 ;;
        codedb) echo 16384 ;;
        codedb_cache) echo 4096 ;;
        lanpoke_url) echo 9000 ;;
        web_guard | web_request) echo 4096 ;;
        web_bulk) echo 16384 ;;
        allow_list | web_auth) echo 2048 ;;
        irp | learn) echo 4096 ;;
        codefile | db_backup | xml_codes) echo 8192 ;;
        home) echo 16384 ;;
        mqtt_command) echo 5000 ;;
    esac
}

build=${VELNA_FUZZ_BUILD:-$src/build-fuzz}
out=${VELNA_FUZZ_OUT:-$build/fuzz-out}
CC=clang CXX=clang++ cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVELNA_FUZZ=ON -DVELNA_SANITIZE=ON -DVELNA_TESTS=OFF >/dev/null
ninja -C "$build" -j"${VELNA_FUZZ_JOBS:-1}" fuzz_all
# The console's request target exists only where cpp-httplib does.
binary() { if [ -x "$build/fuzz/fuzz_$1" ]; then echo "$build/fuzz/fuzz_$1"; else echo "$build/web/fuzz_$1"; fi; }
if [ -x "$(binary web_request)" ]; then
    all_targets+=(web_request web_bulk)
else
    echo "fuzz_web_request and fuzz_web_bulk not built (no cpp-httplib): skipped"
fi
# The MQTT bridge's target exists only where libmosquitto does.
if [ -x "$(binary mqtt_command)" ]; then
    all_targets+=(mqtt_command)
else
    echo "fuzz_mqtt_command not built (no libmosquitto): skipped"
fi
[ ${#targets[@]} -gt 0 ] || targets=("${all_targets[@]}")

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# The daemon's log goes to syslog only; a log file would grow with every input.
unset VELNA_LOG_FILE

failed=()
for t in "${targets[@]}"; do
    len=$(max_len "$t")
    [ -n "$len" ] || { echo "unknown target $t" >&2; exit 2; }
    # Absolute paths: the targets change into a scratch directory.
    scratch="$out/$t/corpus"
    crashes="$out/$t/crashes/"
    mkdir -p "$scratch" "$crashes"
    echo "== fuzz_$t: ${seconds}s, max_len $len"
    # One input takes milliseconds; the time-out is wide because a busy
    # shared machine can stall a process for seconds.
    if "$(binary "$t")" -max_total_time="$seconds" -max_len="$len" -timeout=60 \
        -print_final_stats=1 -artifact_prefix="$crashes" \
        "$scratch" "$src/fuzz/corpus/$t" >"$out/$t/log" 2>&1; then
        grep -E '^stat::number_of_executed_units|^Done' "$out/$t/log" || true
    else
        echo "fuzz_$t FAILED; its report (tail):"
        tail -n 40 "$out/$t/log"
        failed+=("$t")
    fi
done

if [ ${#failed[@]} -gt 0 ]; then
    echo "fuzzing found problems in: ${failed[*]} (inputs under $out/<target>/crashes/)"
    exit 1
fi
echo "all fuzz targets ran clean"
