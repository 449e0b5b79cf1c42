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

# Not under /tmp: the daemon runs with a /tmp of its own, as under its unit.
work=$(mktemp -d /var/tmp/velna-pkg.XXXXXX)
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
for b in velna_app lanpoke velna_web velna_mqtt velna_codes; do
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
    if [ -f "$root/lib/systemd/system/velna-mqtt.service" ]; then
        check "systemd-analyze verify velna-mqtt.service" \
            bash -c "out=\$(systemd-analyze verify --root='$vroot' velna-mqtt.service 2>&1); echo \"\$out\"; [ -z \"\$out\" ]"
        check "velna-mqtt.service is off until /etc/velna/mqtt.conf exists; its example is shipped" eval \
            'grep -qx "ConditionPathExists=/etc/velna/mqtt.conf" "$root/lib/systemd/system/velna-mqtt.service" \
             && [ -f "$root/usr/share/velna/mqtt.conf.example" ]'
    fi
    rm -rf "$vroot"
else
    echo "skip - systemd-analyze not installed"
fi

if command -v systemd-analyze >/dev/null; then
    for u in velna.service velna-web.service velna-mqtt.service; do
        [ -f "$root/lib/systemd/system/$u" ] || continue
        exposure=$(systemd-analyze security --offline=true "$root/lib/systemd/system/$u" 2>&1 |
            sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
        check "systemd-analyze security: $u exposure ${exposure:-?} is 3.0 or less" \
            awk -v e="${exposure:-99}" 'BEGIN { exit !(e <= 3.0) }'
    done
fi

# ---- the daemon, as the unit runs it ------------------------------------------------
# The unit's user with only the unit's groups, no capabilities, no new
# privileges and a /tmp of its own (PrivateTmp), started from the unit's
# working directory. Test-only settings: no start-up pause, free ports,
# emulated transceivers and a log file.
user=$(sed -n 's/^User=//p' "$unit")
ugroups=$(sed -n 's/^SupplementaryGroups=//p' "$unit")
check "the unit runs the gateway as '$user' (groups: $ugroups) without capabilities" eval \
    '[ -n "$user" ] && [ "$user" != root ] && grep -qx "CapabilityBoundingSet=" "$unit" \
     && grep -qx "NoNewPrivileges=yes" "$unit" && grep -qx "PrivateTmp=yes" "$unit"'
# The package's sysusers file makes the user inside the unpacked root.
systemd-sysusers --root="$root" velna.conf >/dev/null 2>&1 || true
uid=$(awk -F: -v u="$user" '$1 == u { print $3 }' "$root/etc/passwd" 2>/dev/null)
gid=$(awk -F: -v u="$user" '$1 == u { print $4 }' "$root/etc/passwd" 2>/dev/null)
sgids=$(for g in $ugroups; do getent group "$g" | cut -d: -f3; done | paste -sd,)
check "sysusers makes '$user' ($uid:$gid); its groups exist here ($sgids)" \
    eval '[ -n "$uid" ] && [ "$uid" -gt 0 ] && [ -n "$gid" ] && [ -n "$sgids" ]'
[ -n "$uid" ] || uid=65534
[ -n "$gid" ] || gid=65534
[ -n "$sgids" ] || sgids=$gid

read -r nport iport wolport < <(python3 -c '
import socket
s = [socket.socket() for _ in range(2)] + [socket.socket(socket.AF_INET, socket.SOCK_DGRAM)]
for x in s: x.bind(("127.0.0.1", 0))
print(*[x.getsockname()[1] for x in s])')
echo "console=ttyAMA0 macaddr=00:1A:2B:3C:4D:5E rootwait" >"$work/cmdline"
python3 "$src/tools/velna_emu.py" run --prefix "$work/ttyACM" --count 2 --ids 0a1b2c3d,0a1b2c3e \
    --log "$work/emu.jsonl" >"$work/emu.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -e "$work/ttyACM1" ] && break; sleep 0.1; done
# The transceivers' ttys belong to the group the unit grants, as
# /dev/ttyACM* belong to dialout.
for t in "$work/ttyACM0" "$work/ttyACM1"; do
    chgrp "${ugroups%% *}" "$(readlink -f "$t")" && chmod 660 "$(readlink -f "$t")"
done

# The tree as postinst leaves it: the data folder and the credentials the
# user's own, the databases seeded. The working directory's links point
# into this unpacked root instead of the machine's /usr/lib/velna.
chmod 755 "$work"
data=$root$state/data
cp "$root$examples"/*.xml "$data/"
python3 - "$data/txcodes.xml" "$wolport" <<'PY'
import sys
open(sys.argv[1], "w").write("""<codes><device><devid>0A1B2C3D</devid>
  <Codes><type>0</type><number>5</number>
    <data>0000_006D_0006_0000_0157_00AB_0015_0040_0015_0015_0015_0040_0015_0015_0015_05F7</data></Codes>
  <Codes><type>2</type><number>3</number>
    <data>wol://127.0.0.1:%s/001a2b3c4d5e</data></Codes>
</device></codes>
""" % sys.argv[2])
PY
rm -f "$data/vm_firebase.txt"
echo '1 gateway-user secret-pass' >"$data/vm_firebase.txt"
chmod 600 "$data/vm_firebase.txt"
mkdir -p "$work/marks"
printf '#!/bin/sh\nid >"%s/marks/account"\necho Success\n' "$work" >"$root$state/python/test_account.py"
chmod 755 "$root$state/python/test_account.py"
chown -R "$uid:$gid" "$data" "$work/marks"
chmod 770 "$data"
for p in velna_app lanpoke; do ln -sfn "$root$libdir/$p" "$root$wd/$p"; done

# PrivateTmp through a mount namespace of its own; where none can be made
# private (a chroot whose root is no mount point) the daemon shares /tmp, and
# a leftover /tmp/fb_out of another user would refuse it.
if unshare --mount --propagation private true 2>/dev/null; then
    private_tmp=(unshare --mount --propagation private -- sh -c
        'mount -t tmpfs -o mode=1777 tmpfs /tmp && exec "$@"' sh)
    tmp_note="in a private /tmp"
else
    echo "note - no private mount namespace here: the daemon shares /tmp"
    private_tmp=()
    rm -f /tmp/fb_out
    tmp_note="in /tmp"
fi
(cd "$root$wd" && exec "${private_tmp[@]}" \
    setpriv --reuid="$uid" --regid="$gid" --groups="$sgids" --inh-caps=-all --bounding-set=-all \
    --no-new-privs env VELNA_STARTUP_PAUSE=0 VELNA_TTY_PREFIX="$work/ttyACM" \
    VELNA_CMDLINE="$work/cmdline" VELNA_NATIVE_PORT="$nport" VELNA_ITACH_PORT="$iport" \
    VELNA_LOG_FILE="$work/marks/velna.log" VELNA_LOG_CONSOLE=0 "$root$exe") &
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
ask() {  # ask request expected-reply ("|" for each carriage return)
    python3 -c '
import socket, sys
req, want = sys.argv[2].encode() + b"\r", sys.argv[3].encode().replace(b"|", b"\r")
with socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=20) as s:
    data = b""
    s.sendall(req)
    while len(data) < len(want) and want.startswith(data):
        chunk = s.recv(4096)
        if not chunk:
            break
        data += chunk
print(repr(data))
sys.exit(0 if data == want else 1)' "$nport" "$1" "$2"
}
wol_arrives() {
    python3 -c '
import socket, sys
rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
rx.bind(("127.0.0.1", int(sys.argv[2])))
rx.settimeout(20)
with socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=20) as s:
    s.sendall(b"QSIRCODE003 ID=0A1B2C3D\r")
    data = rx.recv(4096)
sys.exit(0 if data == b"\xff" * 6 + bytes.fromhex("001a2b3c4d5e") * 16 else 1)' "$nport" "$wolport"
}
proc_is() {  # proc_is field value-pattern: a line of the daemon's /proc status
    grep -Eq "^$1:[[:space:]]*$2[[:space:]]*$" "/proc/$app/status"
}

# Under qemu-user the daemon starts several times slower than natively.
check "velna_app reaches its monitoring loop" \
    wait_for 90 grep -q 'Starting monitoring loop' "$work/marks/velna.log"
check "it runs as $uid:$gid with groups $sgids, no capabilities, no new privileges" eval \
    'proc_is Uid "$uid\s+$uid\s+$uid\s+$uid" && proc_is Gid "$gid\s+$gid\s+$gid\s+$gid" \
     && proc_is Groups "${sgids//,/ }" && proc_is CapEff "0+" && proc_is CapBnd "0+" \
     && proc_is NoNewPrivs 1'
check "the web socket is made in $state/data (../../data from $wd)" \
    wait_for 10 test -S "$data/irweb_socket"
check "the transceivers are put into sample mode" \
    wait_for 20 eval 'emu_has 0 sample && emu_has 1 sample'
check "a status exchange reaches both transceivers" \
    ask QSTATVER 'QSTATVER|OK|VELNA 1.1|1.05 0a1b2c3d|1.05 0a1b2c3e|'
check "a code is sent to the transceiver" \
    eval 'ask "QSIRCODE005 ID=0A1B2C3D" "QSIRCODE005 ID=0A1B2C3D|OK|" && wait_for 10 emu_has 0 transmit'
check "an account script runs as '$user' with its output $tmp_note" \
    eval 'ask QZKCHECK "QZKCHECK|OK|1|" && grep -q "uid=$uid" "$work/marks/account"'
check "a network action starts lanpoke, whose magic packet arrives" wol_arrives
kill -TERM "$app"
rc=0
wait "$app" || rc=$?
check "SIGTERM ends velna_app with status 0" test "$rc" -eq 0
check "SIGTERM puts both transceivers back into default mode" \
    wait_for 10 eval 'emu_has 0 default && emu_has 1 default'
check "the log records the stop" grep -q 'Terminating' "$work/marks/velna.log"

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
if [ -x "$root$libdir/velna_web" ]; then
    webunit=$droot/lib/systemd/system/velna-web.service
    webconf=$droot/etc/velna/web
    web_password_file() {  # the console's folder, and a password set there with velna_web passwd
        local wgid
        wgid=$(awk -F: '$1 == "velna-web" { print $3 }' "$droot/etc/group")
        [ -n "$wgid" ] && [ "$(stat -c %u:%g:%a "$webconf")" = "0:$wgid:2770" ] \
            && grep -qx "SupplementaryGroups=velna velna-web" "$webunit" \
            && grep -q "^ReadWritePaths=.* -/etc/velna/web$" "$webunit" \
            && grep -qx "Environment=VELNA_WEB_PASSWORD_FILE=/etc/velna/web/password" "$webunit" \
            && echo "package test pass" | VELNA_WEB_PASSWORD_FILE=$webconf/password \
                "$root$libdir/velna_web" passwd \
            && [ "$(stat -c %g:%a "$webconf/password")" = "$wgid:640" ] \
            && grep -q '^\$argon2id\$' "$webconf/password" \
            && ! grep -q "package test pass" "$webconf/password" \
            && [ "$(stat -c %a "$droot/etc/velna")" = 750 ]
    }
    check "the console's password: /etc/velna/web root:velna-web 2770, a 0640 hash of that group" \
        web_password_file
fi
echo '<codes><device><devid>user</devid></device></codes>' >"$data/txcodes.xml"
mkdir -p "$droot/etc/velna"
echo '1 user pass' >"$droot/etc/velna/vm_firebase.txt"
check "reinstalling keeps the user's database and credentials" eval \
    'dpkg_in -i "$deb" && grep -q "<devid>user</devid>" "$data/txcodes.xml" \
     && grep -q "user pass" "$droot/etc/velna/vm_firebase.txt" && [ -L "$wants" ]'
# What the gateway and the console leave beside the databases: the copy of
# a save, the temporary file of a save that was cut short, the web socket.
cp "$data/txcodes.xml" "$data/txcodes.xml.bak"
cp "$data/txcodes.xml" "$data/txcodes.xml.bak.Xy12Zq"
python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' "$data/irweb_socket"
if [ -x "$root$libdir/velna_web" ]; then
    check "remove keeps the console's password and tokens" eval \
        'dpkg_in --remove velna && [ ! -e "$droot$libdir/velna_web" ] \
         && grep -q argon2id "$webconf/password"'
fi
check "purge removes the package, the data folder whole, /var/lib/velna, the console's folder in /etc/velna and the enable link; keeps the credentials" eval \
    'dpkg_in --purge velna && [ ! -e "$droot$libdir/velna_app" ] \
     && [ ! -e "$data" ] && [ ! -e "$droot$state" ] && [ ! -e "$wants" ] \
     && [ ! -e "$droot/etc/velna/web" ] && [ ! -L "$droot/etc/velna/web" ] \
     && grep -q "user pass" "$droot/etc/velna/vm_firebase.txt"'

# ---- links planted in the data folder ----------------------------------------------
# The data folder is writable by the gateway's user and, through its group,
# by the console's: whatever they put at a name the maintainer scripts use
# there must not lead root anywhere else. A link at each such name, for an
# install, a reinstall, an upgrade and a purge; the files and the folder the
# links point to stay as they were.
targets=$work/targets
mkdir -p "$targets/dir"
echo 'root:secret' >"$targets/secret"
chmod 600 "$targets/secret"
echo 'victim' >"$targets/victim"
chmod 640 "$targets/victim"
echo 'kept' >"$targets/dir/kept"
targets_state() {
    (cd "$targets" && find . -printf '%p %y %U:%G %m %s\n' | sort && find . -type f -exec sha256sum {} + | sort)
}
before_links=$(targets_state)
targets_unchanged() {
    [ "$(targets_state)" = "$before_links" ] || { diff <(echo "$before_links") <(targets_state); return 1; }
}
plant() {  # links at the names of the databases, of the old scripts' temporary copies and of the rest
    local f vuid
    mkdir -p "$data"
    vuid=$(awk -F: -v u="$user" '$1 == u { print $3 }' "$droot/etc/passwd" 2>/dev/null || true)
    for f in txcodes.xml vm_firebase.txt irweb_socket txcodes.xml.bak; do
        [ -f "$data/$f" ] && [ ! -L "$data/$f" ] || ln -sfn "$targets/secret" "$data/$f"
    done
    for f in txcodes rxcodes; do ln -sfn "$targets/victim" "$data/$f.xml.velna-new"; done
    for f in srcdefs sinkdefs; do ln -sfn "$targets/dir" "$data/$f.xml.velna-new"; done
    ln -sfn "$targets/dir" "$data/txcodes.xml.bak.Xy12Zq"
    [ -e "$data/sinkdefs.xml" ] || ln -sfn "$targets/missing" "$data/sinkdefs.xml"
    # As its owner would plant them.
    [ -z "$vuid" ] || chown -h "$vuid" "$data"/*
}
seeded() {  # seeded NAME: a database the install made, for the gateway's user
    local vuid
    vuid=$(awk -F: -v u="$user" '$1 == u { print $3 }' "$droot/etc/passwd")
    [ -f "$data/$1" ] && [ ! -L "$data/$1" ] && cmp -s "$data/$1" "$root$examples/$1" \
        && [ "$(stat -c %u:%a "$data/$1")" = "$vuid:664" ]
}
links_kept() {
    [ "$(readlink "$data/txcodes.xml")" = "$targets/secret" ] \
        && [ "$(readlink "$data/sinkdefs.xml")" = "$targets/missing" ] \
        && [ "$(readlink "$data/vm_firebase.txt")" = "$targets/secret" ] \
        && [ ! -e "$targets/missing" ] \
        && [ -z "$(find "$droot$state" -maxdepth 1 -name '.velna-postinst.*')" ]
}
rm -rf "$droot"
mkdir -p "$droot/var/lib/dpkg/info" "$droot/var/lib/dpkg/updates" "$droot/var/lib/dpkg/triggers"
touch "$droot/var/lib/dpkg/status" "$droot/var/lib/dpkg/available"
# Left behind by a removed package (the folder stays), with links planted.
plant
check "install over planted links: the targets are unchanged, the free names are seeded" eval \
    'dpkg_in -i "$deb" && targets_unchanged && links_kept && seeded rxcodes.xml && seeded srcdefs.xml'
plant
check "reinstall over planted links: the targets are unchanged" eval \
    'dpkg_in -i "$deb" && targets_unchanged && links_kept && seeded rxcodes.xml'
# The same package as a newer version.
newer=$work/newer
dpkg-deb -R "$deb" "$newer"
sed -i "s/^Version: .*/&+1/" "$newer/DEBIAN/control"
dpkg-deb --root-owner-group -b "$newer" "$work/velna_newer.deb" >/dev/null
rm -f "$data/rxcodes.xml"
plant
check "upgrade over planted links: the targets are unchanged" eval \
    'dpkg_in -i "$work/velna_newer.deb" && targets_unchanged && links_kept && seeded rxcodes.xml'
plant
check "purge over planted links: the targets are unchanged, the data folder is gone" eval \
    'dpkg_in --purge velna && targets_unchanged && [ ! -e "$data" ] && [ ! -L "$data" ]'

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
owned_by_user() {  # the data folder and the credentials belong to the unit's user
    local vuid
    vuid=$(awk -F: -v u="$user" '$1 == u { print $3 }' "$droot/etc/passwd")
    [ -n "$vuid" ] && [ "$(stat -c %u:%a "$data")" = "$vuid:770" ] \
        && [ "$(stat -c %u:%a "$data/txcodes.xml")" = "$vuid:664" ] \
        && [ "$(stat -c %u:%a "$droot/etc/velna/vm_firebase.txt")" = "$vuid:600" ]
}
check "the data folder and the credentials belong to '$user', the credentials to it alone" \
    owned_by_user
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
