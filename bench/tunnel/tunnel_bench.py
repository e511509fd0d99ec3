#!/usr/bin/env python3
"""Data path of zarvex-client beside a plain relay, in one run on loopback: a SOCKS5 client
-> zarvex-client -> the Go test node -> a local source and sink, over tcp, ws, h2c, quic
and kcp; zarvex-client routing the source "direct" (no tunnel: "route"); the same client
through socat -> socat (each -b 65536, a fork per connection); and the client straight to the
source. Figures only: nothing here passes or fails.

Per case: single-stream download and upload MB/s, 8 parallel downloads (aggregate MB/s),
median and p90 of a small request on a fresh connection (COUNT in a row), CPU seconds per
GB of zarvex-client (for socat: of the first hop, the forked process that carries the
connection) over the single-stream runs, the Go node's share of a core during the
single-stream download and the cores it used during the 8 downloads, and zarvex-client's peak
RSS at idle after start, after the runs and with TUNNELS tunnels open at once (the load test's
generator: each session sends HOLD_BYTES and checks them echoed back, and all stay open).

For the 8 downloads a second table accounts for the machine's cores: the share of all cores
busy over the run (from /proc/stat, so other work on the machine counts too), and the cores
used by the relay under test (zarvex-client, or both socat relays with their forked
children), the Go node, the source and the load generator, and the relay's own CPU seconds
per GB (less disturbed by other work on the machine than the aggregate); so an aggregate below
the plain relay's can be read against a machine with no core left.

Usage: tunnel_bench.py --client BIN --node BIN --load BIN --zload BIN --cert PEM --key KEY
       [--seconds 3] [--count 200] [--tunnels 1000] [--hold-bytes 262144]
       [--cases tcp,ws,h2c,quic,kcp,route,socat,direct] [--rounds 1]
"""

import argparse
import os
import resource
import shutil
import signal
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from bench_common import TOKEN, free_port, post_json, start_node, stop, wait_tcp  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")
TRANSPORTS = ("tcp", "ws", "h2c", "quic", "kcp")


def cpu_seconds(pid, children=False):
    """User and system CPU of a process; with children, also of its reaped children."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # fields[0] is field 3 (state): utime 14, stime 15, cutime 16, cstime 17
    ticks = int(fields[11]) + int(fields[12])
    if children:
        ticks += int(fields[13]) + int(fields[14])
    return ticks / TICK


def machine_ticks():
    """(busy, softirq, total) jiffies of all cores together; idle and iowait are not busy.
    Softirq is where loopback TCP's receive work mostly runs."""
    with open("/proc/stat") as f:
        fields = [int(x) for x in f.readline().split()[1:]]
    total = sum(fields[:8])  # guest time is already inside user and nice
    return total - fields[3] - fields[4], fields[6], total


def children_cpu():
    """CPU of this script's reaped children (the load generator's runs)."""
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def rss_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def reset_peak(pid):
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


class Load:
    """The load tool's client side; every call returns its printed fields as a dict."""

    def __init__(self, binary, via, source):
        self.binary, self.via, self.source = binary, via, source or "-"

    def _run(self, *args, timeout=180):
        out = subprocess.run([self.binary, args[0], self.via, self.source, *map(str, args[1:])],
                             capture_output=True, text=True, timeout=timeout)
        if out.returncode != 0:
            raise RuntimeError(f"tunnel_load {args[0]}: {out.stderr.strip()}")
        words = out.stdout.split()
        return {words[i]: float(words[i + 1]) for i in range(0, len(words) - 1, 2)}

    def down(self, streams, seconds):
        return self._run("down", streams, seconds)

    def up(self, streams, seconds, size):
        return self._run("up", streams, seconds * 4, size)

    def small(self, count):
        return self._run("small", count)


class Case:
    """One way from the client to the source: what to measure CPU and memory of."""

    name = ""
    pid = None          # whose CPU counts (None: nobody's)
    cpu_children = False
    rss = False         # whether memory figures apply

    def load(self):
        raise NotImplementedError

    def relay_cpu(self):
        """CPU of everything that relays for this case (all of socat's processes)."""
        return cpu_seconds(self.pid, self.cpu_children) if self.pid else 0.0

    def close(self):
        pass


class Zarvex(Case):
    rss = True

    def __init__(self, args, protocol, node_addr, source_port, name=None, routing=None):
        self.name = name or protocol
        ctl, self.socks = free_port(), free_port()
        self.proc = subprocess.Popen([args.client, "-port", str(ctl)], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        self.pid = self.proc.pid
        wait_tcp(ctl, self.proc)
        cfg = {"log_level": "error",
               "client": {"socks5_port": self.socks, "token": TOKEN, "protocol": protocol,
                          "server_addr": node_addr, "fakedns": False}}
        if routing:
            cfg["client"]["routing"] = routing
        status, text = post_json(f"http://127.0.0.1:{ctl}/api/v1/client/start", {"config": cfg})
        if status != 200:
            raise RuntimeError(f"client start: {status} {text}")
        wait_tcp(self.socks, self.proc)
        self.source = f"127.0.0.1:{source_port}"
        self.idle_kib = rss_kib(self.pid, "VmHWM")

    def load(self):
        return Load(self.args_load, f"127.0.0.1:{self.socks}", self.source)

    def close(self):
        stop(self.proc, signal.SIGINT)


class Socat(Case):
    name = "socat"
    cpu_children = True

    def __init__(self, source_port):
        p1, p2 = free_port(), free_port()
        def relay(listen, to):
            return subprocess.Popen(["socat", "-b", "65536", f"TCP-LISTEN:{listen},fork,reuseaddr",
                                     f"TCP:127.0.0.1:{to}"],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.second = relay(p2, source_port)
        self.first = relay(p1, p2)
        self.pid = self.first.pid
        wait_tcp(p2, self.second)
        wait_tcp(p1, self.first)
        self.port = p1

    def load(self):
        return Load(self.args_load, f"127.0.0.1:{self.port}", None)

    def relay_cpu(self):
        return sum(cpu_seconds(p.pid, True) for p in (self.first, self.second))

    def close(self):
        stop(self.first)
        stop(self.second)


class Direct(Case):
    name = "direct"

    def __init__(self, source_port):
        self.port = source_port

    def load(self):
        return Load(self.args_load, f"127.0.0.1:{self.port}", None)


def measure(case, args, node_pid, source_pid):
    """One round of every figure for a case."""
    load = case.load()
    r = {}

    def cpu():
        return cpu_seconds(case.pid, case.cpu_children) if case.pid else 0.0

    # Reaped children count only once socat has waited for them.
    settle = 0.3 if case.cpu_children else 0.0
    c0, n0 = cpu(), cpu_seconds(node_pid)
    d = load.down(1, args.seconds)
    time.sleep(settle)
    c1, n1 = cpu(), cpu_seconds(node_pid)
    r["down"] = d["bytes"] / d["seconds"] / 1e6
    r["node_core"] = (n1 - n0) / d["seconds"] if case.rss else None
    size = max(16 << 20, int(d["bytes"] / d["seconds"] * args.seconds))
    u = load.up(1, args.seconds, size)
    time.sleep(settle)
    c2 = cpu()
    r["up"] = u["bytes"] / u["seconds"] / 1e6
    moved = d["bytes"] + u["bytes"]
    r["cpu_per_gb"] = (c2 - c0) / (moved / 1e9) if case.pid and moved else None
    n8, relay8, src8, gen8, mach8 = (cpu_seconds(node_pid), case.relay_cpu(),
                                     cpu_seconds(source_pid), children_cpu(), machine_ticks())
    m = load.down(8, args.seconds)
    mach = machine_ticks()
    time.sleep(settle)
    wall = m["seconds"]
    r["down8"] = m["bytes"] / m["seconds"] / 1e6
    # The 8-stream accounting: CPU seconds over the seconds the streams ran.
    r["node_cores8"] = (cpu_seconds(node_pid) - n8) / wall if case.rss else None
    ticks = max(1, mach[2] - mach8[2])
    r["busy8"] = (mach[0] - mach8[0]) / ticks
    r["softirq8"] = (mach[1] - mach8[1]) / ticks
    r["relay_cores8"] = (case.relay_cpu() - relay8) / wall if case.pid else None
    r["source_cores8"] = (cpu_seconds(source_pid) - src8) / wall
    r["load_cores8"] = (children_cpu() - gen8) / wall
    relay_node = case.relay_cpu() - relay8 + (cpu_seconds(node_pid) - n8 if case.rss else 0)
    r["path_cpu_per_gb8"] = relay_node / (m["bytes"] / 1e9) if case.pid and m["bytes"] else None
    r["relay_cpu_per_gb8"] = ((case.relay_cpu() - relay8) / (m["bytes"] / 1e9)
                              if case.pid and m["bytes"] else None)
    s = load.small(args.count)
    r["small_median"], r["small_p90"] = s["median_ms"], s["p90_ms"]
    r["errors"] = int(d["errors"] + u["errors"] + m["errors"] + s["errors"])
    return r


def hold(case, args):
    """TUNNELS sessions at once through zarvex-client, all kept open; its peak RSS then."""
    if not case.rss or not args.tunnels:
        return None
    reset_peak(case.pid)
    load = subprocess.Popen([args.zload, "-socks", f"127.0.0.1:{case.socks}", "-conns",
                             str(args.tunnels), "-bytes", str(args.hold_bytes), "-hold"],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    done = {}
    try:
        for line in load.stdout:
            if line.startswith("done "):
                done = dict(f.split("=", 1) for f in line.split()[1:])
                break
        peak = rss_kib(case.pid, "VmHWM")
    finally:
        load.stdin.close()
        try:  # closing stdin ends the hold; the first errors' texts follow
            load.wait(10)
        except subprocess.TimeoutExpired:
            pass
        stop(load)
    texts = [line[len("error "):].strip() for line in load.stdout if line.startswith("error ")]
    ok = int(done.get("ok", 0))
    return {"peak_kib": peak, "done": ok, "errors": args.tunnels - ok, "texts": texts}


def start_source(load):
    """The load tool's source and sink; its process and port. Ends when its stdin closes."""
    source = subprocess.Popen([load, "serve"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              text=True)
    return source, int(source.stdout.readline().split()[1])


def fmt(v, form):
    return "-" if v is None else format(v, form)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    for name in ("client", "node", "load", "zload", "cert", "key"):
        p.add_argument(f"--{name}", required=True)
    p.add_argument("--seconds", type=float, default=3.0, help="length of each transfer")
    p.add_argument("--count", type=int, default=200, help="small requests per case")
    p.add_argument("--tunnels", type=int, default=1000, help="tunnels open at once (0: skip)")
    p.add_argument("--hold-bytes", type=int, default=256 << 10,
                   help="bytes each held tunnel sends and gets back")
    p.add_argument("--cases", default=",".join(TRANSPORTS + ("route", "socat", "direct")))
    p.add_argument("--rounds", type=int, default=1, help="rounds per case (the median is shown)")
    args = p.parse_args()
    if not shutil.which("socat"):
        sys.exit("socat is not installed (scripts/install-deps)")
    Case.args_load = args.load

    source, source_port = start_source(args.load)
    node, node_addr = start_node(args.node, TRANSPORTS, args.cert, args.key)

    rows = {}
    try:
        for name in args.cases.split(","):
            rounds = []
            held = None
            for _ in range(args.rounds):
                if name in TRANSPORTS:
                    case = Zarvex(args, name, node_addr[name], source_port)
                elif name == "route":
                    direct = {"rules": [{"type": "ip", "match": "127.0.0.0/8", "action": "direct"}]}
                    case = Zarvex(args, "tcp", node_addr["tcp"], source_port, name, direct)
                elif name == "socat":
                    case = Socat(source_port)
                else:
                    case = Direct(source_port)
                try:
                    r = measure(case, args, node.pid, source.pid)
                    if case.rss:
                        r["idle_kib"] = case.idle_kib
                        r["after_kib"] = rss_kib(case.pid, "VmRSS")
                        held = held or hold(case, args)
                    rounds.append(r)
                finally:
                    case.close()
            row = {k: (statistics.median(v for v in (x[k] for x in rounds) if v is not None)
                       if any(x.get(k) is not None for x in rounds) else None)
                   for k in rounds[0]}
            row["errors"] = sum(x["errors"] for x in rounds)
            row["hold"] = held
            rows[name] = row
            print(f"  {name}: done", file=sys.stderr)
    finally:
        stop(node)
        source.stdin.close()
        stop(source)

    print(f"Tunnel data path on loopback, {args.seconds:g} s per transfer, "
          f"{args.count} small requests (9 bytes out, 1 KiB back) on fresh connections, "
          f"{args.rounds} round(s), median shown")
    head = (f"{'case':<7} {'down MB/s':>10} {'up MB/s':>9} {'8x down':>9} {'small ms':>9} "
            f"{'p90 ms':>7} {'CPU s/GB':>9} {'node core':>9} {'node 8x':>7} {'idle MiB':>8} {'after MiB':>9} "
            f"{'held MiB':>8} {'held ok':>8} {'errors':>6}")
    print(head)
    for name, r in rows.items():
        h = r["hold"]
        print(f"{name:<7} {r['down']:>10.0f} {r['up']:>9.0f} {r['down8']:>9.0f} "
              f"{r['small_median']:>9.2f} {r['small_p90']:>7.2f} {fmt(r['cpu_per_gb'], '.2f'):>9} "
              f"{fmt(r['node_core'], '.2f'):>9} {fmt(r['node_cores8'], '.2f'):>7} {fmt(r.get('idle_kib') and r['idle_kib'] / 1024, '.1f'):>8} "
              f"{fmt(r.get('after_kib') and r['after_kib'] / 1024, '.1f'):>9} "
              f"{fmt(h and h['peak_kib'] / 1024, '.1f'):>8} "
              f"{(str(h['done']) + '/' + str(args.tunnels)) if h else '-':>8} "
              f"{r['errors'] + (h['errors'] if h else 0):>6}")
    print("CPU s/GB: zarvex-client's, or socat's first hop; node core: the Go node's share of a "
          "core in the single-stream download; node 8x: the cores it used in the 8 downloads")
    print()
    print(f"8 parallel downloads: where this machine's {os.cpu_count()} cores went "
          "(cores = CPU seconds / seconds the streams ran)")
    print(f"{'case':<7} {'8x down':>9} {'busy':>6} {'relay':>7} {'node':>6} {'relay s/GB':>10} {'path s/GB':>9} "
          f"{'source':>7} {'load':>6} {'softirq':>7} {'rest':>6}")
    cores = os.cpu_count()
    for name, r in rows.items():
        mine = sum(r[k] or 0 for k in ("relay_cores8", "node_cores8", "source_cores8",
                                        "load_cores8"))
        softirq = r["softirq8"] * cores
        print(f"{name:<7} {r['down8']:>9.0f} {r['busy8'] * 100:>5.0f}% "
              f"{fmt(r['relay_cores8'], '.2f'):>7} {fmt(r['node_cores8'], '.2f'):>6} "
              f"{fmt(r['relay_cpu_per_gb8'], '.2f'):>10} {fmt(r['path_cpu_per_gb8'], '.2f'):>9} {r['source_cores8']:>7.2f} "
              f"{r['load_cores8']:>6.2f} {softirq:>7.2f} {r['busy8'] * cores - mine:>6.2f}")
    print("busy: share of all cores not idle; relay: zarvex-client, or both socat relays and "
          "their forked children; relay s/GB: the relay's CPU seconds per GB (socat: both hops); "
          "path s/GB: CPU seconds per GB of relay and node together; "
          "load: the load generator; softirq: the busy cores in the kernel's deferred network "
          "work (inside a process's figure where it ran in that process); rest: busy cores none "
          "of these used (this machine's other work, softirq run on no process's time)")

    def ratio(a, b, key):
        if a in rows and b in rows and rows[a][key] and rows[b][key]:
            return rows[a][key] / rows[b][key]
        return None

    goals = [
        ("tcp CPU/GB / one socat hop", ratio("tcp", "socat", "cpu_per_gb"), "<= 1.3"),
        ("tcp download / socat relay", ratio("tcp", "socat", "down"), ">= 0.9"),
        ("tcp upload / socat relay", ratio("tcp", "socat", "up"), ">= 0.9"),
        ("tcp 8 streams / socat relay", ratio("tcp", "socat", "down8"), ">= 1.0"),
        ("tcp small request / socat relay", ratio("tcp", "socat", "small_median"), "<= 1.0"),
        ("route (direct) CPU/GB / one socat hop", ratio("route", "socat", "cpu_per_gb"), "-"),
        ("ws CPU/GB / tcp", ratio("ws", "tcp", "cpu_per_gb"), "<= 1.5"),
        ("h2c CPU/GB / tcp", ratio("h2c", "tcp", "cpu_per_gb"), "<= 1.5"),
        ("quic small request / tcp", ratio("quic", "tcp", "small_median"), "<= 3"),
        ("quic CPU/GB / tcp", ratio("quic", "tcp", "cpu_per_gb"), "<= 3"),
    ]
    for name, r in rows.items():
        for text in (r["hold"] or {}).get("texts", []):
            print(f"{name} tunnel failed while {args.tunnels} were open: {text}")
    print("ratios in this run (goal):")
    for text, v, goal in goals:
        if v is not None:
            print(f"  {text:<34} {v:6.2f}  ({goal})")


if __name__ == "__main__":
    main()
