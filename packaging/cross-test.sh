#!/usr/bin/env bash
# Cross builds the gateway for the board's architectures with Debian's cross
# compilers and multiarch libraries, runs the unit and end-to-end tests under
# qemu-user, and builds and checks the Debian package of each.
#
#   packaging/cross-test.sh [arm64] [armhf]     build and test (default: both)
#   packaging/cross-test.sh --check [ARCH...]   exit 0 when the tools are there
#
# Build trees: build-arm64, build-armhf. JOBS sets ninja's parallelism (1);
# TEST_TIMEOUT the limit of a test that sets none of its own (300 s).
# The end-to-end tests start the ARM daemon directly, and the daemon starts
# the ARM lanpoke, so qemu-user must be registered with binfmt_misc; the unit
# tests go through qemu explicitly (the toolchain files set it as emulator).
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)

check_only=0
if [ "${1:-}" = --check ]; then
    check_only=1
    shift
fi
arches=("$@")
[ ${#arches[@]} -gt 0 ] || arches=(arm64 armhf)

triplet_of() {
    case $1 in
        arm64) echo aarch64-linux-gnu ;;
        armhf) echo arm-linux-gnueabihf ;;
        *) return 1 ;;
    esac
}
qemu_of() {
    case $1 in
        arm64) echo aarch64 ;;
        armhf) echo arm ;;
    esac
}
elf_of() {
    case $1 in
        arm64) echo 'ARM aarch64' ;;
        armhf) echo 'ARM, EABI5' ;;
    esac
}

missing_tools() {  # prints what is missing for one architecture
    local a=$1 t q
    t=$(triplet_of "$a") || {
        echo "unknown architecture $a"
        return
    }
    q=$(qemu_of "$a")
    command -v "$t-g++" >/dev/null || echo "g++-$t"
    [ -e "/usr/lib/$t/libxml2.so" ] || echo "libxml2-dev:$a"
    [ -e "/usr/lib/$t/libgtest.a" ] || echo "libgtest-dev:$a"
    # velna_web and velna_mqtt are part of every package: their libraries too.
    [ -e "/usr/lib/$t/pkgconfig/cpp-httplib.pc" ] || echo "libcpp-httplib-dev:$a"
    [ -e "/usr/lib/$t/libsodium.so" ] || echo "libsodium-dev:$a"
    [ -e "/usr/lib/$t/libmosquitto.so" ] || echo "libmosquitto-dev:$a"
    [ -e /usr/include/nlohmann/json.hpp ] || echo "nlohmann-json3-dev"
    command -v pkg-config >/dev/null || echo "pkg-config"
    # The bridge's tests run a broker and its clients of the build machine.
    command -v mosquitto >/dev/null || [ -x /usr/sbin/mosquitto ] || echo "mosquitto"
    command -v mosquitto_sub >/dev/null || echo "mosquitto-clients"
    command -v "qemu-$q-static" >/dev/null || command -v "qemu-$q" >/dev/null || echo "qemu-user-static"
    [ "$(head -n 1 "/proc/sys/fs/binfmt_misc/qemu-$q" 2>/dev/null)" = enabled ] ||
        echo "binfmt_misc registration of qemu-$q (binfmt-support; update-binfmts --enable qemu-$q)"
}

missing=0
for a in "${arches[@]}"; do
    m=$(missing_tools "$a")
    if [ -n "$m" ]; then
        echo "cross tools for $a missing:" $m
        missing=1
    fi
done
if [ $check_only = 1 ] || [ $missing = 1 ]; then
    exit $missing
fi

summary=()
status=0
for a in "${arches[@]}"; do
    build=$src/build-$a
    echo "== $a: configure"
    # Every program is required: a library missing for this architecture
    # fails here instead of leaving a program out of the package.
    if ! cmake -S "$src" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$src/packaging/toolchain-$a.cmake" \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELNA_REQUIRE_ALL=ON >/dev/null; then
        summary+=("$a: configure FAILED")
        status=1
        continue
    fi

    echo "== $a: build"
    t0=$SECONDS
    if ! ninja -C "$build" -j"${JOBS:-1}"; then
        summary+=("$a: build FAILED")
        status=1
        continue
    fi
    build_s=$((SECONDS - t0))

    sizes=""
    for b in velna_app lanpoke web/velna_web mqtt/velna_mqtt cli/velna_codes; do
        if [ ! -e "$build/$b" ]; then
            echo "$b was not built for $a"
            status=1
            continue
        fi
        desc=$(file -b "$build/$b")
        echo "$b: $desc"
        if ! grep -q "$(elf_of "$a")" <<<"$desc"; then
            echo "$b is not an $a executable"
            status=1
        fi
        "$(triplet_of "$a")-strip" -o "$build/stripped.tmp" "$build/$b"
        stripped=$(stat -c %s "$build/stripped.tmp")
        rm -f "$build/stripped.tmp"
        sizes+=" $(basename "$b") $(stat -c %s "$build/$b") B ($stripped B stripped);"
    done

    echo "== $a: tests under qemu-user"
    t0=$SECONDS
    tests=ok
    ctest --test-dir "$build" --output-on-failure -j1 --timeout "${TEST_TIMEOUT:-300}" | tee "$build/cross-ctest.log" || {
        tests=FAILED
        status=1
    }
    test_s=$((SECONDS - t0))
    ctest_line=$(grep -E 'tests passed|tests failed' "$build/cross-ctest.log" | tail -n 1 || true)

    echo "== $a: package"
    pkg=ok
    bash "$src/packaging/package-test.sh" "$build" | tee "$build/cross-package.log" || {
        pkg=FAILED
        status=1
    }
    pkg_line=$(tail -n 1 "$build/cross-package.log")

    summary+=("$a: build ${build_s}s; tests $tests in ${test_s}s ($ctest_line); package $pkg ($pkg_line);$sizes")
done

echo "== summary"
printf '%s\n' "${summary[@]}"
exit $status
