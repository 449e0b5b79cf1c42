#!/usr/bin/env bash
# Makes sure this Debian machine has the packages that the demo or the full
# test run needs, so that the two commands of the README work on a fresh
# machine.
#
#   bash tools/deps.sh demo   # the daemon and the transceiver emulator
#   bash tools/deps.sh test   # everything the tests use, and `npm ci` for
#                             # the browser tests
#
# Each package is looked up with dpkg-query. As root the missing ones are
# installed with apt-get (after one `apt-get update`); otherwise the script
# prints the one apt-get line that would install them and exits with status 2.
# Exit status 0: everything is there.
set -euo pipefail

src="$(cd "$(dirname "$0")/.." && pwd)"

case "${1:-}" in
    demo)
        # The daemon and the emulator; cpp-httplib, nlohmann-json and
        # libsodium (found with pkg-config) for the web console.
        pkgs=(cmake ninja-build g++ libxml2-dev python3 pkg-config libcpp-httplib-dev
              nlohmann-json3-dev libsodium-dev)
        ;;
    test)
        # clang and its runtime for the fuzz targets; iproute2 for the beacon
        # tests' network namespaces; curl for the HTTP network actions; file,
        # dpkg-dev, lintian and systemd (systemd-analyze) for the package
        # test; cpp-httplib, nlohmann-json, libsodium and chromium for the web console
        # and its browser tests; ca-certificates for npm; clang-tidy for the
        # static checks; libmosquitto for the MQTT bridge, and the Mosquitto
        # broker and its command-line clients for the bridge's tests.
        pkgs=(cmake ninja-build g++ clang clang-tidy libclang-rt-14-dev libxml2-dev libgtest-dev
              libgmock-dev python3 iproute2 curl procps pkg-config file dpkg-dev lintian
              systemd libcpp-httplib-dev nlohmann-json3-dev libsodium-dev chromium ca-certificates
              libmosquitto-dev mosquitto mosquitto-clients)
        # A machine may carry its own Node.js with npm, which Debian's npm
        # would conflict with.
        command -v npm >/dev/null 2>&1 || pkgs+=(nodejs npm)
        ;;
    *)
        echo "usage: bash tools/deps.sh demo|test" >&2
        exit 2
        ;;
esac

# Installed for this machine's architecture (or for all): with multiarch,
# the same package may also be there for another architecture only.
native=$(dpkg --print-architecture)
installed() {
    dpkg-query -W -f='${Architecture} ${db:Status-Status}\n' "$1" 2>/dev/null |
        grep -Eq "^($native|all) installed$"
}

missing=()
for p in "${pkgs[@]}"; do
    installed "$p" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
    line="apt-get install -y --no-install-recommends ${missing[*]}"
    if [ "$(id -u)" -ne 0 ]; then
        echo "Missing Debian packages; install them as root with:" >&2
        echo "    $line" >&2
        exit 2
    fi
    echo "== installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

if [ "$1" = test ]; then
    # The browser tests' npm packages, fetched again only when the lock file
    # is newer than what node_modules holds. Debian 12's own Node.js may be
    # older than the browser driver needs; the browser tests are then left
    # without their packages, and skip, saying so.
    web="$src/web/tests"
    stamp="$web/node_modules/.package-lock.json"
    need=$(python3 -c '
import json, re, sys
lock = json.load(open(sys.argv[1]))
engine = lock["packages"].get("node_modules/playwright-core", {}).get("engines", {}).get("node", "")
m = re.search(r"\d+", engine)
print(m.group(0) if m else 0)' "$web/package-lock.json")
    have=$(node -p 'process.versions.node.split(".")[0]' 2>/dev/null || echo 0)
    if [ "$have" -lt "$need" ]; then
        echo "== browser tests will be skipped: their driver needs Node.js $need or newer," \
            "this machine has $(node --version 2>/dev/null || echo none)"
    elif [ ! -f "$stamp" ] || [ "$web/package-lock.json" -nt "$stamp" ]; then
        echo "== npm ci in web/tests"
        (cd "$web" && npm ci --no-audit --no-fund --silent)
    fi
fi
