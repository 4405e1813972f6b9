#!/usr/bin/env bash
# x9tr run as users run it, with real programs at its ports and adapter:
#   x9tr_run_test.sh X9TR CASE
# Each case runs x9tr in network namespaces it makes and always removes,
# with link-local addresses only, and every wait bounded in count and time.
# Exit 77 (ctest's skip) where namespaces or TAP interfaces are not to be had.
set -u
x9tr=$1
case=$2
python=/usr/bin/python3 # Debian's, with its python3-serial

skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*"; echo "--- x9tr stdout"; cat "$work/out" 2>/dev/null; echo "--- x9tr stderr"; cat "$work/err" 2>/dev/null; exit 1; }
[ "$(id -u)" = 0 ] || skip "needs root for network namespaces and TAP interfaces"
[ -c /dev/net/tun ] || skip "no /dev/net/tun"
command -v ip >/dev/null || skip "no ip (iproute2)"

ns=x9r$$
peer=x9p$$
work=$(mktemp -d)
pid=
helper=
cleanup() {
    [ -n "$helper" ] && kill "$helper" 2>/dev/null && wait "$helper" 2>/dev/null
    if [ -n "$pid" ]; then
        kill -TERM "$pid" 2>/dev/null
        for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    fi
    ip netns del "$ns" 2>/dev/null
    ip netns del "$peer" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
# A signal ends the script through its exit, so that the cleanup runs then too.
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
ip netns add "$ns" || skip "cannot make a network namespace"
ip -n "$ns" link set lo up
# A place may allow namespaces but not TAP interfaces (no access to
# /dev/net/tun, or no TAP driver): that is a skip as well, not a failure.
ip -n "$ns" tuntap add dev x9probe mode tap 2>/dev/null || skip "cannot make a TAP interface"
ip -n "$ns" link del x9probe 2>/dev/null

# Starts x9tr run in the namespace and waits (up to 15 s) for its start-up lines.
start() {
    ip netns exec "$ns" "$x9tr" run --link-dir "$work/links" "$@" >"$work/out" 2>"$work/err" &
    pid=$!
    for _ in $(seq 150); do
        grep -q '^behind handset' "$work/out" 2>/dev/null && return 0
        kill -0 "$pid" 2>/dev/null || fail "x9tr run ended at its start"
        sleep 0.1
    done
    fail "x9tr run did not start within 15 s"
}

# Ends the run with SIGTERM and checks the clean end: exit 0 within 15 s,
# the verifier silent, no interface and no link left.
stop() {
    kill -TERM "$pid"
    local rc=
    for _ in $(seq 150); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -0 "$pid" 2>/dev/null && fail "x9tr run did not end within 15 s of SIGTERM"
    wait "$pid"
    rc=$?
    pid=
    [ "$rc" = 0 ] || fail "x9tr run ended with $rc"
    grep -qx 'verifier: silent' "$work/out" || fail "the verifier spoke"
    grep -q 'verifier' "$work/err" && fail "the verifier spoke on stderr"
    grep -q '^summary: ' "$work/out" || fail "no summary"
    ip -n "$ns" -br link | grep -q x9 && fail "an interface was left behind"
    [ -e "$work/links/COM3" ] && fail "the COM3 link was left behind"
    return 0
}

case "$case" in
ping)
    # The handset's responder answers ping and ping6 at the addresses the start-up lines print.
    command -v ping >/dev/null || skip "no ping"
    start
    ip -n "$ns" addr add 169.254.9.2/16 dev x9tr0 || fail "address"
    ip netns exec "$ns" ping -c 3 -i 0.2 -w 10 169.254.9.1 >"$work/ping" || { cat "$work/ping"; fail "ping"; }
    ip netns exec "$ns" ping -6 -c 3 -i 0.2 -w 10 fe80::a0:c9ff:fe00:fe%x9tr0 >"$work/ping6" ||
        { cat "$work/ping6"; fail "ping6"; }
    stop
    ;;
sigterm-under-traffic)
    # SIGTERM while frames go both ways ends the run cleanly.
    command -v ping >/dev/null || skip "no ping"
    start
    ip -n "$ns" addr add 169.254.9.2/16 dev x9tr0 || fail "address"
    ip netns exec "$ns" ping -q -i 0.002 -s 1400 -w 10 169.254.9.1 >/dev/null 2>&1 &
    helper=$!
    sleep 1
    stop
    ;;
iperf3)
    # iperf3 between a namespace on the adapter's TAP and one on the peer TAP, each way for 3 s.
    command -v iperf3 >/dev/null || skip "no iperf3"
    ip netns add "$peer" || fail "second namespace"
    ip -n "$peer" link set lo up
    start --peer-tap x9peer0
    ip -n "$ns" link set x9peer0 netns "$peer" || fail "moving the peer TAP"
    ip -n "$ns" addr add 169.254.10.1/16 dev x9tr0 || fail "address"
    ip -n "$peer" addr add 169.254.10.2/16 dev x9peer0 || fail "peer address"
    ip -n "$peer" link set x9peer0 up || fail "peer up"
    ip netns exec "$peer" iperf3 -s -B 169.254.10.2 >"$work/server" 2>&1 &
    helper=$!
    sleep 0.5
    ip netns exec "$ns" timeout 20 iperf3 -c 169.254.10.2 -t 3 >"$work/up" 2>&1 || { cat "$work/up"; fail "iperf3 up"; }
    ip netns exec "$ns" timeout 20 iperf3 -c 169.254.10.2 -t 3 -R >"$work/down" 2>&1 ||
        { cat "$work/down"; fail "iperf3 down"; }
    grep -h 'receiver' "$work/up" "$work/down"
    kill "$helper"; wait "$helper" 2>/dev/null; helper=
    stop
    ;;
serial-greeting)
    # A program opening COM3's terminal opens the port: pyserial at 115200 8N1 reads the
    # greeting the handset's modem sends when its port is opened; its close closes the port,
    # after the port has taken every byte written just before it.
    "$python" -c 'import serial' 2>/dev/null || skip "no python3-serial"
    start --pcap "$work/run.pcap"
    "$python" - "$work/links/COM3" >"$work/serial" 2>&1 <<'PY' || { cat "$work/serial"; fail "pyserial on COM3"; }
import sys, serial
port = serial.Serial(sys.argv[1], 115200, bytesize=8, parity="N", stopbits=1, timeout=5)
greeting = port.read_until(b"ready\r\n")
port.write(b"A" * 20000)
port.close()
print(repr(greeting))
sys.exit(0 if greeting.endswith(b"X9TR Handset modem ready\r\n") else 1)
PY
    for _ in $(seq 50); do grep -q '^COM3: closed' "$work/out" && break; sleep 0.1; done
    grep -q '^COM3: opened by a program' "$work/out" || fail "the port was not opened"
    grep -q '^COM3: closed' "$work/out" || fail "the port was not closed"
    stop
    grep -q '^summary: COM3 closed in 20.0 kB ' "$work/out" || fail "the port did not take the 20000 bytes written before the close"
    ;;
serial-ati)
    # pyserial at 115200 8N1 sends ATI to the handset's modem and reads its
    # answer; the capture holds the SET_LINE_CODING that carried 115200 8N1.
    "$python" -c 'import serial' 2>/dev/null || skip "no python3-serial"
    command -v tshark >/dev/null || skip "no tshark"
    start --pcap "$work/run.pcap"
    "$python" - "$work/links/COM3" >"$work/serial" 2>&1 <<'PY' || { cat "$work/serial"; fail "ATI on COM3"; }
import sys, time, serial
port = serial.Serial(sys.argv[1], 115200, bytesize=8, parity="N", stopbits=1, timeout=5)
greeting = port.read_until(b"ready\r\n")
time.sleep(0.2) # the settings reach the port on its next tick
port.write(b"ATI\r")
answer = port.read_until(b"OK\r\n")
port.close()
print(repr(greeting), repr(answer))
sys.exit(0 if greeting.endswith(b"ready\r\n") and answer.startswith(b"ATI\r") and b"X9TR" in answer
         and answer.endswith(b"\r\nOK\r\n") else 1)
PY
    stop
    # SET_LINE_CODING (0x20) submissions and their data stage: dwDTERate 115200, 1 stop bit, no parity, 8 bits.
    tshark -r "$work/run.pcap" -Y "usbcom.control.request_code == 0x20 && usb.urb_type == 'S'" \
        -T fields -e usbcom.control.payload >"$work/codings" 2>/dev/null || fail "tshark could not read the capture"
    grep -qx '00c20100000008' "$work/codings" || { cat "$work/codings"; fail "no SET_LINE_CODING of 115200 8N1"; }
    ;;
serial-echo)
    # The diagnostic port's terminal: pyserial writes a request to COM4 and
    # reads the same bytes back from the handset's echo.
    "$python" -c 'import serial' 2>/dev/null || skip "no python3-serial"
    start
    "$python" - "$work/links/COM4" >"$work/serial" 2>&1 <<'PY' || { cat "$work/serial"; fail "echo on COM4"; }
import sys, serial
port = serial.Serial(sys.argv[1], 115200, timeout=5)
request = bytes(range(256)) * 16 + b"PING X9TR\r\n"
port.write(request)
answer = port.read(len(request))
port.close()
print(len(answer), repr(answer[-16:]))
sys.exit(0 if answer == request else 1)
PY
    for _ in $(seq 50); do grep -q '^COM4: closed' "$work/out" && break; sleep 0.1; done
    grep -q '^COM4: opened by a program' "$work/out" || fail "the diagnostic port was not opened"
    stop
    ;;
*)
    echo "unknown case $case"; exit 2 ;;
esac
echo "PASS: $case"
