#!/usr/bin/env bash
# Query rate of the fake DNS server beside dnsmasq answering every name with one fixed
# address (no upstream), both on loopback, under the same dnsperf load in the same run.
# Figures only: nothing here passes or fails on speed.
#
# Usage: fakedns_dnsperf.sh <fakedns_bench_server> [seconds per server, default 10]
set -euo pipefail

server_bin=${1:?usage: $0 <fakedns_bench_server> [seconds]}
secs=${2:-10}
for tool in dnsperf dnsmasq python3; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed (scripts/install-deps)"; exit 1; }
done

tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# 2000 names: the first pass hands out addresses, later passes hit existing mappings.
for i in $(seq 1 2000); do echo "host$i.example.com A"; done >"$tmp/queries"

# The fake DNS server on THREADS I/O threads (empty: one per core), and its port once ready.
start_fake() {
  "$server_bin" 0 $1 >"$tmp/fakedns$1.out" 2>&1 &
  pids+=($!)
}
port_of() {
  for _ in $(seq 1 100); do
    grep -q '^ready' "$tmp/fakedns$1.out" 2>/dev/null && break
    sleep 0.1
  done
  awk '/^ready/ {print $2}' "$tmp/fakedns$1.out"
}
start_fake ""
start_fake 1
fake_port=$(port_of "")
one_port=$(port_of 1)
[[ -n $fake_port && -n $one_port ]] || { echo "fake DNS server did not start:"; cat "$tmp"/fakedns*.out; exit 1; }

ref_port=$(python3 -I -S -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
dnsmasq --keep-in-foreground --conf-file=/dev/null --pid-file= --user=nobody --group=nogroup \
  --listen-address=127.0.0.1 --bind-interfaces --port="$ref_port" --no-resolv --no-hosts \
  --address=/#/198.18.0.1 >"$tmp/dnsmasq.out" 2>&1 &
pids+=($!)
sleep 0.5
kill -0 "${pids[2]}" 2>/dev/null || { echo "dnsmasq did not start:"; cat "$tmp/dnsmasq.out"; exit 1; }

# Prints "<queries per second> <queries lost>".
measure() {
  # Four sending threads: one alone tops out near what a single-threaded server answers.
  dnsperf -s 127.0.0.1 -p "$1" -d "$tmp/queries" -l "$secs" -c 8 -T 4 -q 500 -t 2 2>&1 |
    awk '/Queries per second/ {q=$4} /Queries lost/ {l=$3} END {printf "%.0f %d\n", q, l}'
}

echo "dnsperf, ${secs} s each, 8 clients on 4 threads, 500 queries outstanding, A queries for 2000 names"
read -r fake fake_lost < <(measure "$fake_port")
read -r one one_lost < <(measure "$one_port")
read -r ref ref_lost < <(measure "$ref_port")
printf '%-36s %8s qps  (%s lost)\n' "fake DNS server, $(nproc) cores" "$fake" "$fake_lost" \
  "fake DNS server, one I/O thread" "$one" "$one_lost" \
  "dnsmasq --address=/#/... (reference)" "$ref" "$ref_lost"
awk -v a="$fake" -v b="$ref" 'BEGIN { if (b > 0) printf "ratio fake DNS / dnsmasq: %.2f\n", a / b }'
