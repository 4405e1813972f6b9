#!/usr/bin/env bash
# Throughput through the whole chain next to a plain Linux link, in one run
# (not part of CI): iperf3 between a namespace on x9tr run's adapter TAP and
# one on its peer TAP (TAP, network stack, adapter driver, USB, the handset,
# the peer TAP), each way, and iperf3 over a veth pair between two other
# namespaces, each way; prints both and their ratio. Needs root.
#
#   bash scripts/bench_network.sh [SECONDS]     (default 5 s each way)
#
# The namespaces are made here and always removed; addresses are link-local.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-5}
case "$seconds" in '' | *[!0-9]* | 0) echo "bench_network: SECONDS is a whole number from 1 to 60" >&2; exit 2 ;; esac
[ "$seconds" -le 60 ] || { echo "bench_network: SECONDS is a whole number from 1 to 60" >&2; exit 2; }
[ "$(id -u)" = 0 ] || { echo "bench_network: needs root (network namespaces, TAP interfaces)" >&2; exit 2; }
bash scripts/setup.sh
bash scripts/build_release.sh x9tr
x9tr=build/release/tools/x9tr
python=/usr/bin/python3 # Debian's: reads iperf3's JSON

tag=$$
host=x9bh$tag peer=x9bp$tag left=x9bl$tag right=x9br$tag
work=$(mktemp -d)
pid= server=
cleanup() {
    [ -n "$server" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
    if [ -n "$pid" ]; then
        kill -TERM "$pid" 2>/dev/null
        for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    fi
    for ns in "$host" "$peer" "$left" "$right"; do ip netns del "$ns" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT
for ns in "$host" "$peer" "$left" "$right"; do
    ip netns add "$ns"
    ip -n "$ns" link set lo up
done

# iperf3 from namespace From to Address (a server in namespace To), one way;
# prints the receiver's bits per second.
measure() {
    local from=$1 to=$2 address=$3 reverse=$4
    ip netns exec "$to" iperf3 -s -1 -B "$address" >/dev/null 2>&1 &
    server=$!
    for _ in $(seq 50); do
        ip netns exec "$to" ss -ltn 2>/dev/null | grep -q ":5201 " && break
        sleep 0.1
    done
    ip netns exec "$from" timeout $((seconds + 20)) iperf3 -c "$address" -t "$seconds" -J $reverse >"$work/result"
    wait "$server" 2>/dev/null || true
    server=
    "$python" -c 'import json,sys; print(int(json.load(open(sys.argv[1]))["end"]["sum_received"]["bits_per_second"]))' \
        "$work/result"
}

# The chain: x9tr run with its adapter TAP in Host and its peer TAP in Peer.
ip netns exec "$host" "$x9tr" run --link-dir "$work/links" --peer-tap x9peer0 >"$work/out" 2>"$work/err" &
pid=$!
for _ in $(seq 150); do
    grep -q '^behind handset' "$work/out" 2>/dev/null && break
    kill -0 "$pid" 2>/dev/null || { cat "$work/err" >&2; exit 1; }
    sleep 0.1
done
grep -q '^behind handset' "$work/out" || { echo "bench_network: x9tr run did not start" >&2; exit 1; }
ip -n "$host" link set x9peer0 netns "$peer"
ip -n "$host" addr add 169.254.20.1/16 dev x9tr0
ip -n "$peer" addr add 169.254.20.2/16 dev x9peer0
ip -n "$peer" link set x9peer0 up
chainUp=$(measure "$host" "$peer" 169.254.20.2 "")
chainDown=$(measure "$host" "$peer" 169.254.20.2 -R)
kill -TERM "$pid"
for _ in $(seq 150); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
wait "$pid" || { echo "bench_network: x9tr run ended badly" >&2; cat "$work/out" "$work/err" >&2; exit 1; }
pid=
summary=$(grep '^summary: ' "$work/out" || true)

# The baseline: a veth pair between Left and Right.
ip link add "v$left" netns "$left" type veth peer name "v$right" netns "$right"
ip -n "$left" addr add 169.254.21.1/16 dev "v$left"
ip -n "$right" addr add 169.254.21.2/16 dev "v$right"
ip -n "$left" link set "v$left" up
ip -n "$right" link set "v$right" up
vethUp=$(measure "$left" "$right" 169.254.21.2 "")
vethDown=$(measure "$left" "$right" 169.254.21.2 -R)

"$python" - "$seconds" "$chainUp" "$chainDown" "$vethUp" "$vethDown" <<'PY'
import sys
seconds, chain_up, chain_down, veth_up, veth_down = (int(v) for v in sys.argv[1:])
def gbit(bits): return f"{bits / 1e9:7.3f} Gbit/s"
print(f"iperf3, {seconds} s each way (receiver's rate)")
print(f"  host to handset side   chain {gbit(chain_up)}   veth {gbit(veth_up)}   chain/veth {chain_up / veth_up:.3f}")
print(f"  handset side to host   chain {gbit(chain_down)}   veth {gbit(veth_down)}   chain/veth {chain_down / veth_down:.3f}")
PY
echo "x9tr run $summary"
