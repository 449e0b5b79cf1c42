#!/usr/bin/env bash
# Demo of the Velna IR gateway on two emulated transceivers: builds the
# programs, lays out a scratch runtime tree with small example databases and
# the example home (docs/home-example.xml), starts the emulator, velna_app
# and the web console on loopback, plays a short session against the real
# daemon, and keeps the gateway running until Ctrl-C.
#
#   bash tools/demo.sh          # build, demo, keep running
#   bash tools/demo.sh --once   # build, demo, stop
set -euo pipefail

once=0
for arg in "$@"; do
    case "$arg" in
        --once) once=1 ;;
        -h|--help) sed -n '2,9p' "$0"; exit 0 ;;
        *) echo "unknown argument: $arg" >&2; exit 2 ;;
    esac
done

src="$(cd "$(dirname "$0")/.." && pwd)"
build="$src/build"

bash "$src/tools/deps.sh" demo

echo "== building into $build"
# Without GoogleTest (the demo does not install it) the tests are left out
# of the configuration; the test command turns them on again.
tests=()
dpkg-query -W -f='${Architecture} ${db:Status-Status}\n' libgtest-dev 2>/dev/null |
    grep -Eq "^($(dpkg --print-architecture)|all) installed$" || tests=(-DVELNA_TESTS=OFF)
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${tests[@]}" >/dev/null
ninja -C "$build" velna_app lanpoke >/dev/null
# The console is configured only where its libraries are installed.
console=0
if ninja -C "$build" -t query velna_web >/dev/null 2>&1; then
    ninja -C "$build" velna_web >/dev/null
    console=1
fi

tree="$(mktemp -d /tmp/velna-demo.XXXXXX)"
run="$tree/run"
wd="$run/a/b"
mkdir -p "$wd" "$run/data" "$run/python" "$run/bin" "$tree/tty"
cp "$build/lanpoke" "$wd/lanpoke"

emu_pid=""
app_pid=""
web_pid=""
cleanup() {
    trap - EXIT INT TERM
    if [ -n "$web_pid" ] && kill -0 "$web_pid" 2>/dev/null; then
        kill -TERM "$web_pid" 2>/dev/null || true
        wait "$web_pid" 2>/dev/null || true
    fi
    if [ -n "$app_pid" ] && kill -0 "$app_pid" 2>/dev/null; then
        kill -TERM "$app_pid" 2>/dev/null || true
        for _ in $(seq 50); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.1; done
    fi
    if [ -n "$emu_pid" ] && kill -0 "$emu_pid" 2>/dev/null; then
        kill -TERM "$emu_pid" 2>/dev/null || true
        wait "$emu_pid" 2>/dev/null || true
    fi
    rm -rf "$tree"
}
trap cleanup EXIT
trap 'echo; echo "== stopping"; exit 0' INT TERM

# Example databases: code 5 (POWER) and code 7 for the first transceiver.
cat >"$run/data/txcodes.xml" <<'EOF'
<?xml version="1.0"?>
<txcodes>
  <device>
    <devid>0A1B2C3D</devid>
    <Codes><type>0</type><number>5</number>
      <data>0000_006D_0006_0000_0157_00AB_0015_0040_0015_0015_0015_0040_0015_0015_0015_05F7</data></Codes>
    <Codes><type>0</type><number>7</number>
      <data>0000_006D_0005_0000_0060_0018_0018_0018_0030_0018_0018_0018_0030_03F6</data></Codes>
  </device>
</txcodes>
EOF
cat >"$run/data/rxcodes.xml" <<'EOF'
<?xml version="1.0"?>
<rxcodes><device><devid>0A1B2C3D</devid><devtype>0</devtype></device></rxcodes>
EOF
cat >"$run/data/srcdefs.xml" <<'EOF'
<?xml version="1.0"?>
<defs><def><name>POWER</name><number>5</number></def></defs>
EOF
cat >"$run/data/sinkdefs.xml" <<'EOF'
<?xml version="1.0"?>
<defs><def><name>VOLUP</name><number>7</number></def></defs>
EOF
# The example home: a TV and a streaming box on 0A1B2C3D, an amplifier on
# 1B2C3D4E, and the activities "Watch TV" and "Listen to music".
cp "$src/docs/home-example.xml" "$run/data/home.xml"
echo "console=ttyAMA0 macaddr=00:1A:2B:3C:4D:5E rootwait" >"$tree/cmdline"

# The real ports unless something already holds them.
port_for() {
    python3 - "$1" <<'EOF'
import socket, sys
want = int(sys.argv[1])
for port in (want, 0):
    s = socket.socket()
    try:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("", port))
        print(s.getsockname()[1])
        break
    except OSError:
        continue
    finally:
        s.close()
EOF
}
native_port="$(port_for 9093)"
itach_port="$(port_for 4998)"
[ "$native_port" = 9093 ] || echo "port 9093 is taken; native protocol on $native_port"
[ "$itach_port" = 4998 ] || echo "port 4998 is taken; iTach protocol on $itach_port"
web_port="$(port_for 8080)"

echo "== starting two emulated transceivers"
ctl="$tree/emu.sock"
python3 "$src/tools/velna_emu.py" run --prefix "$tree/tty/ACM" --count 2 \
    --ids 0a1b2c3d,1b2c3d4e --log "$tree/emu.jsonl" --control "$ctl" >"$tree/emu.out" 2>&1 &
emu_pid=$!
for _ in $(seq 100); do grep -q '^ready' "$tree/emu.out" 2>/dev/null && break; sleep 0.1; done
grep -q '^ready' "$tree/emu.out" || { cat "$tree/emu.out"; echo "emulator did not start" >&2; exit 1; }
sed 's/^/   /' "$tree/emu.out" | grep -v ready

echo "== starting velna_app"
(
    cd "$wd"
    exec env VELNA_TTY_PREFIX="$tree/tty/ACM" VELNA_STARTUP_PAUSE=0 VELNA_CMDLINE="$tree/cmdline" \
        VELNA_NATIVE_PORT="$native_port" VELNA_ITACH_PORT="$itach_port" \
        VELNA_LOG_FILE="$tree/velna.log" VELNA_LOG_CONSOLE=0 "$build/velna_app"
) </dev/null >/dev/null 2>&1 &
app_pid=$!
for _ in $(seq 150); do
    grep -q 'Starting monitoring loop' "$tree/velna.log" 2>/dev/null && break
    kill -0 "$app_pid" 2>/dev/null || { echo "velna_app ended" >&2; exit 1; }
    sleep 0.1
done
# The first pass of the loop queries every transceiver's version and id.
for _ in $(seq 100); do
    [ "$(grep -c 'Result ' "$tree/velna.log" 2>/dev/null)" -ge 2 ] && break
    sleep 0.1
done

if [ "$console" = 1 ]; then
    echo "== starting the web console on 127.0.0.1:$web_port"
    mkdir -p "$tree/web"
    web_env=(VELNA_WEB_ADDR=127.0.0.1 VELNA_WEB_PORT="$web_port"
             VELNA_WEB_PASSWORD_FILE="$tree/web/password" VELNA_LOG_CONSOLE=0)
    # A password of its own, so that nobody else on this machine can take the
    # console over through its first-run form.
    password="$(python3 -c 'import secrets; print(secrets.token_urlsafe(12))')"
    (cd "$wd" && printf '%s\n' "$password" | env "${web_env[@]}" "$build/web/velna_web" passwd) >/dev/null 2>&1
    (
        cd "$wd"
        exec env "${web_env[@]}" "$build/web/velna_web"
    ) </dev/null >"$tree/web.out" 2>&1 &
    web_pid=$!
    for _ in $(seq 100); do
        grep -q 'serving on' "$tree/web.out" 2>/dev/null && break
        kill -0 "$web_pid" 2>/dev/null || { cat "$tree/web.out"; echo "velna_web ended" >&2; exit 1; }
        sleep 0.1
    done
fi

echo "== a short session"
python3 - "$native_port" "$itach_port" "$ctl" "$src/tools" <<'EOF'
import socket, sys, time
native_port, itach_port, ctl, tools = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
sys.path.insert(0, tools)
import velna_emu

def show(who, data):
    text = data.decode(errors="replace").replace("\r", "\\r\n      ")
    print("   %s %s" % (who, text.rstrip()))

def ask(sock, line, until):
    print("   >>> %s" % line.decode().strip())
    sock.sendall(line)
    data = b""
    deadline = time.monotonic() + 10
    while until not in data and time.monotonic() < deadline:
        sock.settimeout(max(0.1, deadline - time.monotonic()))
        data += sock.recv(4096)
    show("<<<", data)
    return data

native = socket.create_connection(("127.0.0.1", native_port), timeout=10)
itach = socket.create_connection(("127.0.0.1", itach_port), timeout=10)
time.sleep(0.3)

print("-- native protocol (port %d): version and the transceivers' status" % native_port)
ask(native, b"QSTATVER\r", b"1b2c3d4e\r")

print("-- send code 5 of transceiver 0A1B2C3D, looked up in txcodes.xml")
mark = len(velna_emu.control_request(ctl, {"cmd": "events"}))
ask(native, b"QSIRCODE005 ID=0A1B2C3D\r", b"OK\r")
ask(native, b"QSIRSTOP\r", b"NAK\r")  # answered once the transmission is done
for ev in velna_emu.control_request(ctl, {"cmd": "events", "kind": "transmit", "since": mark}):
    print("   emulated transceiver %d received %d ticks in chunks %s: %s"
          % (ev["dev"], len(ev["ticks"]), ev["chunks"], ev["ticks"]))

print('-- the activity "Watch TV" of the home: the TV (0A1B2C3D) and the amplifier (1B2C3D4E)')
print("   are switched on, and after their power-on delays set to their inputs")
mark = len(velna_emu.control_request(ctl, {"cmd": "events"}))
ask(native, b"QHOMEACTIVITY Watch TV\r", b"DONE\r")
sent = velna_emu.control_request(ctl, {"cmd": "events", "kind": "transmit", "since": mark})
ids = {0: "0A1B2C3D", 1: "1B2C3D4E"}
for ev in sent:
    print("   %+7.3f s  emulated transceiver %s received %d ticks"
          % (ev["t"] - sent[0]["t"], ids.get(ev["dev"], ev["dev"]), len(ev["ticks"])))

print("-- an IR signal received by transceiver 1 reaches every native client")
velna_emu.control_request(ctl, {"cmd": "frame", "dev": 1, "ticks": [300, 150, 40, 40, 40, 120, 40, 2000]})
data = b""
deadline = time.monotonic() + 10
while not data.endswith(b"\r") and time.monotonic() < deadline:
    data += native.recv(4096)
show("<<<", data)

print("-- iTach protocol (port %d)" % itach_port)
ask(itach, b"getdevices\r", b"endlistdevices\r")
ask(itach, b"sendir,1:1,1,38000,1,1,342,171,21,64\r", b"completeir,1:1,1\r")
native.close()
itach.close()
EOF

echo
echo "== the gateway runs (log: $tree/velna.log)"
echo "   native protocol:  nc -C localhost $native_port  (type QSTATVER and Enter)"
echo "   iTach protocol:   nc -C localhost $itach_port  (type getdevices and Enter)"
echo "   play IR into it:  python3 $src/tools/velna_emu.py ctl --control $ctl frame 0 300,150,40,40,40,2000"
echo "   what the transceivers saw: python3 $src/tools/velna_emu.py ctl --control $ctl events"
if [ "$console" = 1 ]; then
    echo "== the web console: http://127.0.0.1:$web_port/remote  (the Remote page; the Console page is /)"
    echo "   sign in with the password  $password"
    echo "   then press \"Watch TV\"; the transceivers' events show what was sent"
else
    echo "== no web console: its libraries are missing (bash tools/deps.sh test installs them)"
fi
if [ "$once" = 1 ]; then
    echo "== --once: stopping"
    exit 0
fi
echo "   Ctrl-C stops it."
while kill -0 "$app_pid" 2>/dev/null; do sleep 1; done
echo "velna_app ended" >&2
exit 1
