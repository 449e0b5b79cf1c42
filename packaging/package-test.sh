#!/usr/bin/env bash
# Builds the Debian package of the gateway and checks it the way a board sees
# it: lintian, the package's control data, the runtime tree it lays out, the
# service unit, the daemon started from the unit's working directory (ARM
# binaries run through qemu-user), the transceivers back in default mode
# after SIGTERM, the user's databases and credentials kept across a
# reinstall and moved by an upgrade from the 1.1 layout under /opt/velna, and
# a plain `cmake --install` that keeps the user's databases.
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

case $arch in
    amd64) elf='x86-64' ;;
    arm64) elf='ARM aarch64' ;;
    armhf) elf='ARM, EABI5' ;;
    *) elf="$arch" ;;
esac

# ---- control data --------------------------------------------------------------
if command -v lintian >/dev/null; then
    # Errors and warnings fail; the informational tags are printed only.
    check "lintian finds no error and no warning" \
        lintian --fail-on error,warning "$deb"
else
    echo "not ok - lintian not installed (apt-get install lintian)"
    failed=$((failed + 1))
fi
depends=$(dpkg-deb -f "$deb" Depends)
has_dep() { tr ',' '\n' <<<"$depends" | sed 's/^ *//; s/ .*//' | grep -qxF "$1"; }
check "depends on curl and the runtime libraries ($depends)" \
    eval 'has_dep curl && has_dep libxml2 && has_dep libc6 && has_dep libstdc++6'
# The databases are the user's data, which the web console edits: no file
# of the package may be one dpkg would replace or ask about.
check "the package has no conffiles" \
    eval '! dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep -qx ./conffiles'

# ---- the tree ------------------------------------------------------------------
root=$work/root
mkdir -p "$root"
dpkg-deb -x "$deb" "$root"
unit=$root/lib/systemd/system/velna.service
wd=$(sed -n 's/^WorkingDirectory=//p' "$unit")
exe=$(sed -n 's/^ExecStart=//p' "$unit")
echo "unit: WorkingDirectory=$wd ExecStart=$exe"
state=$(dirname "$(dirname "$wd")")  # the root of the runtime tree
libdir=$(dirname "$exe")
examples=/usr/share/velna/data

tree_complete() {
    local f
    for f in velna_app lanpoke; do [ -x "$root$libdir/$f" ] || return 1; done
    for f in $state/data $state/python $state/bin /etc/velna; do [ -d "$root$f" ] || return 1; done
    for f in txcodes rxcodes srcdefs sinkdefs; do [ -f "$root$examples/$f.xml" ] || return 1; done
    [ -f "$unit" ] && [ -f "$root/usr/share/doc/velna/copyright" ] || return 1
    # The working directory names the programs by links into $libdir, and
    # the rest of the tree is relative to it, as the daemon opens it.
    [ "$(readlink "$root$wd/lanpoke")" = "$libdir/lanpoke" ] || return 1
    [ "$(readlink "$root$wd/velna_app")" = "$exe" ] || return 1
    (cd "$root$wd" && [ -d ../../data ] && [ -d ../../python ] && [ -d ../../bin ])
}
check "tree complete; ../../data, ../../python, ../../bin resolve from $wd" tree_complete
check "nothing under /opt; no database or credential file is shipped" eval \
    '[ ! -e "$root/opt" ] && ! dpkg-deb -c "$deb" | grep -Eq "(/etc/velna/.|$state/data/.*\.xml)"'
check "the example databases are well-formed XML" python3 -c '
import sys, xml.dom.minidom
for f in sys.argv[1:]:
    xml.dom.minidom.parse(f)' "$root$examples"/{txcodes,rxcodes,srcdefs,sinkdefs}.xml
for b in velna_app lanpoke velna_web; do
    [ -e "$root$libdir/$b" ] || continue
    echo "$b: $(file -b "$root$libdir/$b" | cut -d, -f1-2), $(stat -c %s "$root$libdir/$b") bytes"
    check "$b is a $arch executable ($elf)" grep -q "$elf" <(file -b "$root$libdir/$b")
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
check "the web socket is made in $state/data (../../data from $wd)" \
    wait_for 10 test -S "$root$state/data/irweb_socket"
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
data=$droot$state/data
check "dpkg installs the package, seeds the databases and the credentials link, enables velna.service" eval \
    'dpkg_in -i "$deb" && [ -L "$wants" ] && cmp -s "$data/rxcodes.xml" "$root$examples/rxcodes.xml" \
     && [ "$(readlink "$data/vm_firebase.txt")" = /etc/velna/vm_firebase.txt ]'
echo '<codes><device><devid>user</devid></device></codes>' >"$data/txcodes.xml"
mkdir -p "$droot/etc/velna"
echo '1 user pass' >"$droot/etc/velna/vm_firebase.txt"
check "reinstalling keeps the user's database and credentials" eval \
    'dpkg_in -i "$deb" && grep -q "<devid>user</devid>" "$data/txcodes.xml" \
     && grep -q "user pass" "$droot/etc/velna/vm_firebase.txt" && [ -L "$wants" ]'
check "purge removes the package, its databases and the enable link; keeps the credentials" eval \
    'dpkg_in --purge velna && [ ! -e "$droot$libdir/velna_app" ] \
     && [ ! -e "$data/rxcodes.xml" ] && [ ! -e "$wants" ] \
     && grep -q "user pass" "$droot/etc/velna/vm_firebase.txt"'

# ---- upgrade from the 1.1 layout under /opt/velna ---------------------------------
# A package with the 1.1 tree: its programs and unit, the databases as
# conffiles, and the user's files beside them.
old=$work/old-1.1
mkdir -p "$old/DEBIAN" "$old/opt/velna/app/run" "$old/opt/velna/data" "$old/opt/velna/python" \
    "$old/opt/velna/bin" "$old/lib/systemd/system"
printf '#!/bin/sh\nexit 0\n' >"$old/opt/velna/app/run/velna_app"
chmod 755 "$old/opt/velna/app/run/velna_app"
cp "$root$examples"/*.xml "$old/opt/velna/data/"
printf '[Unit]\nDescription=Velna IR gateway\n[Service]\nWorkingDirectory=/opt/velna/app/run\nExecStart=/opt/velna/app/run/velna_app\n[Install]\nWantedBy=multi-user.target\n' \
    >"$old/lib/systemd/system/velna.service"
printf 'Package: velna\nVersion: 1.1\nArchitecture: %s\nMaintainer: Velna IR gateway maintainers <maintainers@velna.org>\nDescription: IR gateway daemon (1.1 layout)\n' \
    "$arch" >"$old/DEBIAN/control"
(cd "$old" && find opt/velna/data -name '*.xml' | sed 's|^|/|') >"$old/DEBIAN/conffiles"
dpkg-deb --root-owner-group -b "$old" "$work/velna_1.1.deb" >/dev/null
rm -rf "$droot"
mkdir -p "$droot/var/lib/dpkg/info" "$droot/var/lib/dpkg/updates" "$droot/var/lib/dpkg/triggers"
touch "$droot/var/lib/dpkg/status" "$droot/var/lib/dpkg/available"
dpkg_in -i "$work/velna_1.1.deb" >/dev/null
o=$droot/opt/velna
echo '<codes><device><devid>old-user</devid></device></codes>' >"$o/data/txcodes.xml"
echo '<defs><def><name>MINE</name><number>9</number></def></defs>' >"$o/data/srcdefs.xml"
install -m 600 /dev/null "$o/data/vm_firebase.txt"
echo '1 old-user secret' >"$o/data/vm_firebase.txt"
echo 'print("agent")' >"$o/python/runOrvantaVelna.py"
printf '#!/bin/sh\n' >"$o/app/run/fw_update"
chmod 755 "$o/app/run/fw_update"
echo ':00000001FF' >"$o/bin/velna.hex"
check "upgrading from 1.1 moves the databases, credentials and the user's programs" eval \
    'dpkg_in -i "$deb" \
     && grep -q "<devid>old-user</devid>" "$data/txcodes.xml" \
     && grep -q "<name>MINE</name>" "$data/srcdefs.xml" \
     && cmp -s "$data/rxcodes.xml" "$root$examples/rxcodes.xml" \
     && grep -q "1 old-user secret" "$droot/etc/velna/vm_firebase.txt" \
     && [ "$(stat -c %a "$droot/etc/velna/vm_firebase.txt")" = 600 ] \
     && [ "$(readlink "$data/vm_firebase.txt")" = /etc/velna/vm_firebase.txt ] \
     && [ -f "$droot$state/python/runOrvantaVelna.py" ] && [ -x "$droot$wd/fw_update" ] \
     && [ -f "$droot$state/bin/velna.hex" ] && [ ! -e "$o" ] && [ -L "$wants" ]'
check "the upgraded unit runs the new daemon from $wd" eval \
    'grep -qx "WorkingDirectory=$wd" "$droot/lib/systemd/system/velna.service" \
     && [ "$(dpkg-query --admindir="$droot/var/lib/dpkg" -W -f="\${Version}" velna)" = "$(dpkg-deb -f "$deb" Version)" ]'

# ---- cmake --install over an existing tree ----------------------------------------
iroot=$work/install-root
DESTDIR=$iroot cmake --install "$build" >/dev/null
echo '<codes><device><devid>mine</devid></device></codes>' >"$iroot$state/data/rxcodes.xml"
check "cmake --install again keeps the user's database" eval \
    'DESTDIR=$iroot cmake --install "$build" && grep -q "<devid>mine</devid>" "$iroot$state/data/rxcodes.xml" \
     && [ -f "$iroot$state/data/txcodes.xml" ] && [ -L "$iroot$wd/lanpoke" ]'

finish
