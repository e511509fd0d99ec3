#!/usr/bin/env python3
"""The browser's path on loopback, in one run: curl -> the local HTTP proxy (the desktop
client's proxy library in a process of its own) -> zarvex-client -> the Go test node over tcp
-> a local source, by CONNECT ("connect") and by plain HTTP ("plain"), beside curl ->
zarvex-client's SOCKS5 port straight ("socks5"). Figures only: nothing here passes or fails.

Per way: single-stream download and upload MB/s, 8 parallel downloads (aggregate MB/s), median
and p90 of a small request (1 KiB back) on a fresh connection and on a kept-alive one, and CPU
seconds per GB of the local proxy and of zarvex-client over the single-stream runs. Rounds go
through the ways in turn, so a change in the machine's load falls on all of them; the median
of the rounds is shown. Then TUNNELS CONNECT tunnels are opened at once through a fresh local
proxy (the load test's generator: each sends HOLD_BYTES and checks them echoed back, and all
stay open), and the proxy's resident memory is read before and at the peak.

Usage: browser_path_bench.py --client BIN --node BIN --proxy BIN --load BIN --zload BIN
       [--bytes 1073741824] [--count 200] [--rounds 3] [--tunnels 1000]
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(HERE, "..", "tunnel"))
from bench_common import free_port, stop, wait_tcp  # noqa: E402
from tunnel_bench import Zarvex, cpu_seconds, reset_peak, rss_kib, start_node, start_source  # noqa: E402

SMALL = 1024
WAYS = ("socks5", "connect", "plain")


class LocalProxy:
    """The local HTTP proxy in its own process, into zarvex-client's SOCKS5 port."""

    def __init__(self, binary, socks_port):
        self.port = free_port()
        self.proc = subprocess.Popen([binary, str(self.port), str(socks_port)],
                                     stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
        self.pid = self.proc.pid
        wait_tcp(self.port, self.proc)

    def close(self):
        self.proc.stdin.close()
        stop(self.proc)


def curl(way, *args):
    out = subprocess.run(["curl", "-sS", "--fail", *way, *args], capture_output=True, text=True,
                         timeout=300)
    if out.returncode != 0:
        raise RuntimeError(f"curl {' '.join(args)}: {out.stderr.strip()}")
    return out.stdout


def download(way, url, size):
    """Bytes per second of one download of `size` bytes."""
    got, seconds = curl(way, "-o", "/dev/null", "-w", "%{size_download} %{time_total}",
                        f"{url}/bytes/{size}").split()
    if int(got) != size:
        raise RuntimeError(f"downloaded {got} of {size} bytes")
    return size / float(seconds)


def upload(way, url, path, size):
    """Bytes per second of one upload of the file `path` (`size` bytes); the source answers
    with the count it got."""
    out = curl(way, "-T", path, "-H", "Expect:", "-w", " %{time_total}", f"{url}/up")
    got, seconds = out.split()
    if int(got) != size:
        raise RuntimeError(f"uploaded {got} of {size} bytes")
    return size / float(seconds)


def parallel(way, url, streams, size):
    """Aggregate bytes per second of `streams` downloads at once."""
    start = time.monotonic()
    procs = [subprocess.Popen(["curl", "-sS", "--fail", *way, "-o", "/dev/null", "-w",
                               "%{size_download}", f"{url}/bytes/{size}"],
                              stdout=subprocess.PIPE, text=True) for _ in range(streams)]
    got = sum(int(p.communicate(timeout=300)[0] or 0) for p in procs)
    seconds = time.monotonic() - start
    if got != streams * size:
        raise RuntimeError(f"downloaded {got} of {streams * size} bytes")
    return got / seconds


def quantiles(ms):
    ms = sorted(ms)
    return statistics.median(ms), ms[min(len(ms) - 1, int(0.9 * len(ms)))]


def small_requests(ways, url, count):
    """Milliseconds of a small request (curl's own time) per way, as (median, p90): on a
    fresh connection each, and on a kept-alive one (in batches of one curl each, the request
    that opened the connection left out). The ways take turns request by request and batch by
    batch, so a change in the machine's load falls on all of them alike."""
    fresh = {w: [] for w in ways}
    kept = {w: [] for w in ways}
    for _ in range(count):
        for w, way in ways.items():
            fresh[w].append(float(curl(way, "-o", "/dev/null", "-w", "%{time_total}",
                                       f"{url}/bytes/{SMALL}")) * 1000)
    batch = 20
    args = ["-w", "%{time_total}\\n"]
    for _ in range(batch + 1):
        args += ["-o", "/dev/null", f"{url}/bytes/{SMALL}"]
    for _ in range(max(1, count // batch)):
        for w, way in ways.items():
            kept[w] += [float(t) * 1000 for t in curl(way, *args).split()][1:]
    return {w: (quantiles(fresh[w]), quantiles(kept[w])) for w in ways}


def measure(way, url, args, upload_file, proxy, client):
    r = {}
    p0, c0 = cpu_seconds(proxy.pid), cpu_seconds(client.pid)
    r["down"] = download(way, url, args.bytes) / 1e6
    r["up"] = upload(way, url, upload_file, args.bytes) / 1e6
    p1, c1 = cpu_seconds(proxy.pid), cpu_seconds(client.pid)
    gb = 2 * args.bytes / 1e9
    r["proxy_cpu"], r["client_cpu"] = (p1 - p0) / gb, (c1 - c0) / gb
    r["down8"] = parallel(way, url, 8, args.bytes // 4) / 1e6
    return r


def hold(args, socks_port):
    """TUNNELS CONNECT tunnels at once through a fresh local proxy: its RSS before and at
    the peak, and how many tunnels carried their bytes."""
    proxy = LocalProxy(args.proxy, socks_port)
    try:
        # One tunnel first, so what every connection needs is in place before the count.
        subprocess.run([args.zload, "-http", f"127.0.0.1:{proxy.port}", "-conns", "1"],
                       capture_output=True, timeout=60)
        time.sleep(0.5)
        before = rss_kib(proxy.pid, "VmRSS")
        reset_peak(proxy.pid)
        load = subprocess.Popen([args.zload, "-http", f"127.0.0.1:{proxy.port}", "-conns",
                                 str(args.tunnels), "-bytes", str(args.hold_bytes), "-hold"],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        done = {}
        for line in load.stdout:
            if line.startswith("done "):
                done = dict(f.split("=", 1) for f in line.split()[1:])
                break
        peak = rss_kib(proxy.pid, "VmHWM")
        load.stdin.close()
        try:
            load.wait(10)
        except subprocess.TimeoutExpired:
            pass
        stop(load)
        texts = [line[len("error "):].strip() for line in load.stdout if line.startswith("error ")]
        return {"before": before, "peak": peak, "ok": int(done.get("ok", 0)), "texts": texts}
    finally:
        proxy.close()


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    for name in ("client", "node", "proxy", "load", "zload"):
        p.add_argument(f"--{name}", required=True)
    p.add_argument("--bytes", type=int, default=1 << 30,
                   help="bytes of each single-stream transfer (a quarter for each of the 8)")
    p.add_argument("--count", type=int, default=200, help="small requests per way and kind")
    p.add_argument("--rounds", type=int, default=3, help="rounds (the median is shown)")
    p.add_argument("--tunnels", type=int, default=1000, help="CONNECT tunnels open at once (0: skip)")
    p.add_argument("--hold-bytes", type=int, default=256 << 10,
                   help="bytes each held tunnel sends and gets back")
    args = p.parse_args()
    Zarvex.args_load = args.load

    source, source_port = start_source(args.load)
    node, node_addr = start_node(args.node, ("tcp",))
    client = Zarvex(args, "tcp", node_addr["tcp"], source_port)
    proxy = LocalProxy(args.proxy, client.socks)
    url = f"http://127.0.0.1:{source_port}"
    ways = {"socks5": ["--socks5", f"127.0.0.1:{client.socks}"],
            "connect": ["-p", "-x", f"http://127.0.0.1:{proxy.port}"],
            "plain": ["-x", f"http://127.0.0.1:{proxy.port}"]}
    rounds = {w: [] for w in WAYS}
    held = None
    with tempfile.NamedTemporaryFile(prefix="browser-path-up-") as up:
        os.truncate(up.name, args.bytes)  # sparse: reading it costs curl next to nothing
        try:
            for i in range(args.rounds):
                for w in WAYS:
                    rounds[w].append(measure(ways[w], url, args, up.name, proxy, client))
                print(f"  round {i + 1}: done", file=sys.stderr)
            small = small_requests(ways, url, args.count)
            if args.tunnels:
                held = hold(args, client.socks)
        finally:
            proxy.close()
            client.close()
            stop(node)
            source.stdin.close()
            stop(source)

    rows = {w: {k: statistics.median(r[k] for r in rs) for k in rs[0]} for w, rs in rounds.items()}
    for w, ((fresh, fresh_p90), (kept, kept_p90)) in small.items():
        rows[w].update(fresh=fresh, fresh_p90=fresh_p90, kept=kept, kept_p90=kept_p90)
    print(f"Browser path on loopback (tcp tunnel), {args.bytes >> 20} MiB per single-stream "
          f"transfer, 8 x {args.bytes >> 22} MiB at once, {args.rounds} round(s), median shown; "
          f"{args.count} small requests ({SMALL} bytes back) per way and kind")
    print(f"{'way':<8} {'down MB/s':>9} {'up MB/s':>8} {'8x down':>8} {'fresh ms':>8} "
          f"{'p90':>6} {'kept ms':>7} {'p90':>6} {'proxy s/GB':>10} {'client s/GB':>11}")
    for w, r in rows.items():
        proxy_cpu = "-" if w == "socks5" else f"{r['proxy_cpu']:.3f}"
        print(f"{w:<8} {r['down']:>9.0f} {r['up']:>8.0f} {r['down8']:>8.0f} {r['fresh']:>8.2f} "
              f"{r['fresh_p90']:>6.2f} {r['kept']:>7.2f} {r['kept_p90']:>6.2f} {proxy_cpu:>10} "
              f"{r['client_cpu']:>11.3f}")
    print("socks5: curl straight into zarvex-client's SOCKS5 port; connect: through the local "
          "proxy with CONNECT (curl -p); plain: through the local proxy as plain HTTP. "
          "s/GB: CPU seconds per GB over the single-stream download and upload")
    if held:
        growth = (held["peak"] - held["before"]) / 1024
        print(f"{args.tunnels} CONNECT tunnels at once: {held['ok']}/{args.tunnels} carried their "
              f"bytes; local proxy RSS {held['before'] / 1024:.1f} MiB before, "
              f"{held['peak'] / 1024:.1f} MiB at the peak, growth {growth:.1f} MiB")
        for text in held["texts"]:
            print(f"  tunnel failed: {text}")

    s, c, pl = rows["socks5"], rows["connect"], rows["plain"]
    goals = [
        ("connect download / socks5", c["down"] / s["down"], ">= 0.95"),
        ("connect upload / socks5", c["up"] / s["up"], ">= 0.95"),
        ("connect 8 streams / socks5", c["down8"] / s["down8"], ">= 0.95"),
        ("connect proxy CPU/GB / client's", c["proxy_cpu"] / c["client_cpu"], "<= 0.25"),
        ("plain download / socks5", pl["down"] / s["down"], ">= 0.85"),
        ("plain proxy CPU/GB / client's", pl["proxy_cpu"] / pl["client_cpu"], "<= 0.5"),
    ]
    print("ratios in this run (goal):")
    for text, v, goal in goals:
        print(f"  {text:<34} {v:6.2f}  ({goal})")
    print("small request, added to socks5's median (goal <= 0.3 ms):")
    for w in ("connect", "plain"):
        print(f"  {w:<8} fresh {rows[w]['fresh'] - s['fresh']:+.3f} ms, "
              f"kept-alive {rows[w]['kept'] - s['kept']:+.3f} ms")
    if held:
        print(f"  {args.tunnels} tunnels: {held['ok']} complete, RSS growth "
              f"{(held['peak'] - held['before']) / 1024:.1f} MiB (goal: all, <= 24 MiB)")


if __name__ == "__main__":
    main()
