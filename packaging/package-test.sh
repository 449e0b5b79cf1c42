#!/usr/bin/env bash
# Builds the Debian package of the gateway and checks it the way a board sees
# it: the package's control data, the runtime tree it lays out, the service
# unit, the daemon started from the unit's working directory (ARM binaries
# run through qemu-user), the transceivers back in default mode after
# SIGTERM, conffiles kept across a reinstall, and a plain `cmake --install`
# that keeps the user's databases.
#
#   packaging/package-test.sh              host build in build-pkg
#   packaging/package-test.sh BUILD_DIR    an already built tree (e.g. a cross
#                                          build): only packs and checks it
#
# Prints one "ok -" or "not ok -" line per check and ends with
# "N passed, M failed"; the exit status is 0 only when nothing failed.
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
if [ $# -ge 1 ]; then
    build=$(cd "$1" && pwd)
else
    build=$src/build-pkg
    cmake -S "$src" -B "$build" -G Ninja -DVELNA_TESTS=OFF >/dev/null
    ninja -C "$build" -j"${JOBS:-2}"
fi

work=$(mktemp -d /tmp/velna-pkg.XXXXXX)
pids=()
cleanup() {
    local p
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

passed=0
failed=0
check() {  # check "what" command...
    local what=$1
    shift
    if "$@" >>"$work/check.log" 2>&1; then
        echo "ok - $what"
        passed=$((passed + 1))
    else
        echo "not ok - $what"
        tail -n 20 "$work/check.log" | sed 's/^/    /'
        failed=$((failed + 1))
    fi
    : >"$work/check.log"
}
finish() {
    echo "$passed passed, $failed failed"
    [ "$failed" -eq 0 ]
    exit
}

# ---- build the package ---------------------------------------------------------
(cd "$build" && cpack -G DEB >"$work/cpack.log" 2>&1) || {
    cat "$work/cpack.log"
    echo "not ok - cpack builds the package"
    failed=$((failed + 1))
    finish
}
deb=$(ls -t "$build"/velna_*.deb | head -n 1)
echo "package: $deb ($(stat -c %s "$deb") bytes)"
arch=$(dpkg-deb -f "$deb" Architecture)
prefix=$(sed -n 's|^\(.*\)/data/txcodes.xml$|\1|p' <(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles))
[ -n "$prefix" ] || prefix=/opt/velna

case $arch in
    amd64) elf='x86-64' ;;
    arm64) elf='ARM aarch64' ;;
    armhf) elf='ARM, EABI5' ;;
    *) elf="$arch" ;;
esac

# ---- control data --------------------------------------------------------------
depends=$(dpkg-deb -f "$deb" Depends)
has_dep() { tr ',' '\n' <<<"$depends" | sed 's/^ *//; s/ .*//' | grep -qxF "$1"; }
check "depends on curl and the runtime libraries ($depends)" \
    eval 'has_dep curl && has_dep libxml2 && has_dep libc6 && has_dep libstdc++6'
check "the four databases are conffiles" bash -c "
    c=\$(dpkg-deb --ctrl-tarfile '$deb' | tar -xO ./conffiles)
    for f in txcodes rxcodes srcdefs sinkdefs; do
        grep -qx '$prefix/data/'\$f.xml <<<\"\$c\" || exit 1
    done"

# ---- the tree ------------------------------------------------------------------
root=$work/root
mkdir -p "$root"
dpkg-deb -x "$deb" "$root"
unit=$root/lib/systemd/system/velna.service
wd=$(sed -n 's/^WorkingDirectory=//p' "$unit")
exe=$(sed -n 's/^ExecStart=//p' "$unit")
echo "unit: WorkingDirectory=$wd ExecStart=$exe"

tree_complete() {
    local f
    for f in app/run/velna_app app/run/lanpoke; do [ -x "$root$prefix/$f" ] || return 1; done
    for f in data python bin; do [ -d "$root$prefix/$f" ] || return 1; done
    [ -f "$unit" ] || return 1
    # Relative to the working directory, as the daemon opens them.
    (cd "$root$wd" && [ -f ../../data/txcodes.xml ] && [ -d ../../python ] && [ -d ../../bin ] \
        && [ -x ./lanpoke ] && [ "$root$exe" -ef ./velna_app ])
}
check "tree complete; ../../data, ../../python, ../../bin resolve from $wd" tree_complete
check "no credential file is shipped" test ! -e "$root$prefix/data/vm_firebase.txt"
check "the example databases are well-formed XML" python3 -c '
import sys, xml.dom.minidom
for f in sys.argv[1:]:
    xml.dom.minidom.parse(f)' "$root$prefix"/data/{txcodes,rxcodes,srcdefs,sinkdefs}.xml
for b in velna_app lanpoke velna_web; do
    [ -e "$root$prefix/app/run/$b" ] || continue
    echo "$b: $(file -b "$root$prefix/app/run/$b" | cut -d, -f1-2), $(stat -c %s "$root$prefix/app/run/$b") bytes"
    check "$b is a $arch executable ($elf)" grep -q "$elf" <(file -b "$root$prefix/app/run/$b")
done

if command -v systemd-analyze >/dev/null; then
    # verify resolves the targets the unit names and checks that ExecStart is
    # an executable inside the root, so it needs systemd's own units there.
    vroot=$work/vroot
    cp -a "$root" "$vroot"
    cp -an /lib/systemd/system/. "$vroot/lib/systemd/system/"
    check "systemd-analyze verify velna.service" \
        bash -c "out=\$(systemd-analyze verify --root='$vroot' velna.service 2>&1); echo \"\$out\"; [ -z \"\$out\" ]"
    if [ -f "$root/lib/systemd/system/velna-web.service" ]; then
        check "systemd-analyze verify velna-web.service" \
            bash -c "out=\$(systemd-analyze verify --root='$vroot' velna-web.service 2>&1); echo \"\$out\"; [ -z \"\$out\" ]"
    fi
    rm -rf "$vroot"
else
    echo "skip - systemd-analyze not installed"
fi

# ---- the daemon starts from the unit's working directory ------------------------
# Test-only settings: no start-up pause, free ports, emulated transceivers and
# a log file; everything else (paths, working directory) is the unit's.
read -r nport iport < <(python3 -c '
import socket
s = [socket.socket() for _ in range(2)]
for x in s: x.bind(("127.0.0.1", 0))
print(*[x.getsockname()[1] for x in s])')
echo "console=ttyAMA0 macaddr=00:1A:2B:3C:4D:5E rootwait" >"$work/cmdline"
python3 "$src/tools/velna_emu.py" run --prefix "$work/ttyACM" --count 2 --ids 0a1b2c3d,0a1b2c3e \
    --log "$work/emu.jsonl" >"$work/emu.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -e "$work/ttyACM1" ] && break; sleep 0.1; done

(cd "$root$wd" && exec env VELNA_STARTUP_PAUSE=0 VELNA_TTY_PREFIX="$work/ttyACM" \
    VELNA_CMDLINE="$work/cmdline" VELNA_NATIVE_PORT="$nport" VELNA_ITACH_PORT="$iport" \
    VELNA_LOG_FILE="$work/velna.log" VELNA_LOG_CONSOLE=0 "$root$exe") &
app=$!
pids+=("$app")

wait_for() {  # wait_for seconds command...
    local end=$((SECONDS + $1))
    shift
    until "$@"; do
        [ $SECONDS -lt $end ] || return 1
        sleep 0.2
    done
}
emu_has() {  # emu_has device kind
    python3 -c '
import json, sys
dev, kind = int(sys.argv[2]), sys.argv[3]
for line in open(sys.argv[1]):
    e = json.loads(line)
    if e.get("dev") == dev and e.get("kind") == kind:
        sys.exit(0)
sys.exit(1)' "$work/emu.jsonl" "$1" "$2" 2>/dev/null
}
native_answers() {
    python3 -c '
import socket, sys
with socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=10) as s:
    s.sendall(b"QSTATVER\r")
    data = b""
    while b"OK\r" not in data:
        chunk = s.recv(4096)
        if not chunk:
            break
        data += chunk
print(repr(data))
sys.exit(0 if data.startswith(b"QSTATVER\rOK\r") else 1)' "$nport"
}

# Under qemu-user the daemon starts several times slower than natively.
check "velna_app reaches its monitoring loop" \
    wait_for 90 grep -q 'Starting monitoring loop' "$work/velna.log"
check "the web socket is made in $prefix/data (../../data from $wd)" \
    wait_for 10 test -S "$root$prefix/data/irweb_socket"
check "the transceivers are put into sample mode" \
    wait_for 20 eval 'emu_has 0 sample && emu_has 1 sample'
check "a native client is answered" native_answers
kill -TERM "$app"
rc=0
wait "$app" || rc=$?
check "SIGTERM ends velna_app with status 0" test "$rc" -eq 0
check "SIGTERM puts both transceivers back into default mode" \
    wait_for 10 eval 'emu_has 0 default && emu_has 1 default'
check "the log records the stop" grep -q 'Terminating' "$work/velna.log"

# ---- install, reinstall and purge with dpkg --------------------------------------
# dpkg works on a root of its own; the maintainer scripts run outside a chroot
# with DPKG_ROOT set, as for an image build, so nothing on this machine changes.
droot=$work/dpkg-root
mkdir -p "$droot/var/lib/dpkg/info" "$droot/var/lib/dpkg/updates" "$droot/var/lib/dpkg/triggers"
touch "$droot/var/lib/dpkg/status" "$droot/var/lib/dpkg/available"
dpkg_in() {
    DPKG_ROOT=$droot dpkg --root="$droot" --force-script-chrootless --force-depends \
        --force-architecture --log=/dev/null "$@"
}
wants=$droot/etc/systemd/system/multi-user.target.wants/velna.service
check "dpkg installs the package and enables velna.service" \
    eval 'dpkg_in -i "$deb" && [ -L "$wants" ]'
echo '<codes><device><devid>user</devid></device></codes>' >"$droot$prefix/data/txcodes.xml"
echo '1 user pass' >"$droot$prefix/data/vm_firebase.txt"
check "reinstalling keeps the user's database and credentials" eval \
    'dpkg_in -i "$deb" && grep -q "<devid>user</devid>" "$droot$prefix/data/txcodes.xml" \
     && [ -f "$droot$prefix/data/vm_firebase.txt" ] && [ -L "$wants" ]'
check "purge removes the package, its databases and the enable link" eval \
    'dpkg_in --purge velna && [ ! -e "$droot$prefix/app/run/velna_app" ] \
     && [ ! -e "$droot$prefix/data/rxcodes.xml" ] && [ ! -e "$wants" ]'

# ---- cmake --install over an existing tree ----------------------------------------
iroot=$work/install-root
DESTDIR=$iroot cmake --install "$build" >/dev/null
echo '<codes><device><devid>mine</devid></device></codes>' >"$iroot$prefix/data/rxcodes.xml"
check "cmake --install again keeps the user's database" eval \
    'DESTDIR=$iroot cmake --install "$build" && grep -q "<devid>mine</devid>" "$iroot$prefix/data/rxcodes.xml" \
     && [ -f "$iroot$prefix/data/txcodes.xml" ]'

finish
