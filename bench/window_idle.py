"""The QuorvaneVPN window's idle cost, as a user runs it: the real window (the product's start-up
and page, window_harness's test build) under Xvfb with software rendering, against the fake
backend, with a real tunnel through zarvex-client and the Go test node. CPU, total PSS and private
memory of the window's processes (QuorvaneVPN itself, WebKitWebProcess, WebKitNetworkProcess and
any other process it starts but the core), sampled from /proc; each row is the median of a few
windows, as the JavaScript heap and other programs sharing WebKit's libraries move the figures:

  - a blank page (about:blank, after the page) in a window of its own: the reference;
  - the home tab, idle, after a guest has entered;
  - the home tab connected, after the page's own connect button.

    python3 bench/window_idle.py [--seconds 10] [--settle 10] [--repeat 3]
                                 [--variant "NAME=VALUE ..."]...

Each --variant is a set of environment variables for the window (WebKit's environment switches,
say), measured beside the default in the same run. Environment (as CTest's window tests):
QV_WINDOW_APP, ZARVEX_CLIENT, ZARVEX_TEST_NODE, QV_FAKE_BACKEND. Its figures vary from machine to
machine: the reference row is what they are read against.
"""

import argparse
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))

from harness import Node  # noqa: E402
from window_harness import CoreCopy, Display, FakeBackend, Profile, Window, wait_until  # noqa: E402

TOKEN = "bench-tunnel-token"
TICKS = os.sysconf("SC_CLK_TCK")


def backend_behaviour(node_host, node_port):
    """What the fake backend answers on a guest's way to the home tab and its connect."""
    user = {"id": "u-bench", "email": "guest-1@guest.quorvane.net", "is_active": True,
            "my_invite_code": "INV42", "balance": 0, "commission": 0, "token": TOKEN,
            "total_traffic": 10737418240, "used_traffic": 1073741824, "speed_limit": 0,
            "score": 0, "expire_at": None, "package_expire_at": None, "sales_code": None,
            "last_login_at": "2025-03-04 05:06:07", "last_login_ip": "203.0.113.9",
            "package_type": 1, "package_name": "月卡"}
    node = {"group_id": "g1", "group_name": "Bench node", "domain": node_host,
            "port": int(node_port), "agent_protocol": "tcp", "area": "JP", "score": 4.8,
            "tags": ["IPLC"], "extra": None}
    session = {"success": True, "message": "ok", "token": "guest-session", "expires_in": 86400,
               "user": {"id": "u-bench", "email": user["email"], "balance": 0,
                        "is_active": True}}
    return {"methods": {
        "tolvanet.track_event": {"result": {"success": True, "event_id": "e1"}},
        "tolvanet.guest_register": {"result": session},
        "tolvanet.register_device": {"result": {"success": True, "message": "ok", "is_new": True,
                                                "device_id": "d1"}},
        "tolvanet.webview.get_user_info": {"result": user},
        "tolvanet.get_user_basic_info": {"result": user},
        "tolvanet.get_node_info": {"result": node},
        "tolvanet.get_nodes_info": {"result": {"nodes": [node]}},
        "tolvanet.get_app_config": {"result": {"configs": []}},
        "tolvanet.check_version": {"result": {
            "platform": "windows", "latest_version": "0.0.1", "min_version": "0.0.1",
            "update_message": "", "download_url": "", "release_notes": "", "needs_update": False,
            "force_update": False, "current_version": "0.0.1", "enable_purchase": True}},
    }}


def processes():
    """{pid: (name, parent pid, CPU ticks)} of every process."""
    out = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        close = stat.rindex(")")
        fields = stat[close + 2:].split()
        out[int(name)] = (stat[stat.index("(") + 1:close], int(fields[1]),
                          int(fields[11]) + int(fields[12]))
    return out


def window_processes(root, core_path):
    """The window's process and every process below it, but the core (the tunnel, not the
    window)."""
    everything = processes()
    below = {root}
    grew = True
    while grew:
        grew = False
        for pid, (_, parent, _) in everything.items():
            if pid not in below and parent in below:
                below.add(pid)
                grew = True
    found = {}
    for pid in below:
        try:
            if os.readlink(f"/proc/{pid}/exe") == core_path:
                continue
        except OSError:
            pass
        if pid in everything:
            found[pid] = everything[pid]
    return found


def memory_kb(pid):
    """(PSS, private) of a process: PSS shares each page among every process that maps it, other
    programs' WebKit too; private memory is the process's own alone."""
    pss = private = 0
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    pss = int(line.split()[1])
                elif line.startswith("Private_"):
                    private += int(line.split()[1])
    except OSError:
        pass
    return pss, private


def sample(w, core_path, label, seconds, settle):
    """CPU over `seconds` after `settle`; memory the mean of one reading a second over the same
    time (the JavaScript heap rises and falls with each collection)."""
    time.sleep(settle)
    before = window_processes(w.proc.pid, core_path)
    started = time.monotonic()
    readings = []
    while time.monotonic() - started < seconds:
        time.sleep(1)
        pss, private = {}, 0
        for pid, (name, _, _) in window_processes(w.proc.pid, core_path).items():
            p, q = memory_kb(pid)
            pss[name] = pss.get(name, 0) + p
            private += q
        readings.append((pss, private))
    elapsed = time.monotonic() - started
    after = window_processes(w.proc.pid, core_path)
    row = {"label": label, "web_cpu": 0.0, "all_cpu": 0.0, "pss": {}, "private": 0}
    for pid, (name, _, ticks) in before.items():
        if pid not in after:
            continue
        share = (after[pid][2] - ticks) / TICKS / elapsed * 100
        row["all_cpu"] += share
        if name.startswith("WebKitWebProces"):
            row["web_cpu"] += share
    for pss, private in readings:
        for name, kb in pss.items():
            row["pss"][name] = row["pss"].get(name, 0) + kb / len(readings)
        row["private"] += private / len(readings)
    return row


def median_row(rows):
    """The run whose total PSS is the median of the repeats."""
    ordered = sorted(rows, key=lambda r: sum(r["pss"].values()))
    return ordered[len(ordered) // 2]


def page_text(w):
    return w.eval("return document.body ? document.body.innerText : ''")


def press(w, label):
    """Clicks the first button whose text holds `label`, as the user would, once it shows."""
    wait_text(w, label)
    found = w.eval(f"const b = [...document.querySelectorAll('button')]"
                   f".find((b) => b.innerText.includes({label!r}));"
                   f" if (!b) return false; b.click(); return true;")
    if not found:
        raise RuntimeError(f"no button {label!r} on the page: {page_text(w)[:300]}")


def navigate(w, url):
    # Once the script has answered: a page that leaves at once never gives its answer.
    w.eval(f"setTimeout(() => {{ location.href = {url!r}; }}, 0); return true")


def wait_text(w, text, timeout=60):
    if wait_until(lambda: text in page_text(w), timeout, step=0.5) is None:
        raise RuntimeError(f"{text!r} did not show: {page_text(w)[:500]}")


def measure(display, backend, core, env, seconds, settle, repeat):
    """The blank page once, then `repeat` windows taken home and connected: the median of each."""
    window_env = dict(QV_TEST_BACKEND_URL=backend.url, QV_TEST_CORE_PROGRAM=core.path,
                      QV_TEST_CORE_NAME=core.name, **env)
    blank, idle, connected = [], [], []
    for run in range(repeat + 1):
        profile = Profile(display)
        try:
            w = Window(profile, env=window_env)
            try:
                w.connect(timeout=180)  # a loaded machine starts WebKit slowly
            except Exception:
                print("\n".join(w.errors[-20:]), file=sys.stderr)
                raise
            with w:
                if run == 0:
                    navigate(w, "about:blank")
                    blank.append(sample(w, core.path, "blank page (reference)", seconds, settle))
                else:
                    # The entry screen is in Chinese; the home tab follows the desktop's
                    # language (C).
                    press(w, "游客登录")
                    wait_text(w, "Smart match")
                    idle.append(sample(w, core.path, "home tab idle", seconds, settle))
                    press(w, "Smart match")
                    wait_text(w, "Connected to")
                    connected.append(sample(w, core.path, "home tab connected", seconds, settle))
                w.close()
                w.wait_exit()
        finally:
            core.close()
            profile.close()
    return [median_row(rows) for rows in (blank, idle, connected)]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--settle", type=float, default=10)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--variant", action="append", default=[])
    args = parser.parse_args()
    variants = [("default", {})] + [(v, dict(e.split("=", 1) for e in v.split()))
                                    for v in args.variant]
    work = tempfile.mkdtemp(prefix="qv-window-idle-")
    display = Display()
    node = Node(TOKEN, transports=("tcp",))
    backend = FakeBackend(work)
    host, port = node.addr["tcp"].rsplit(":", 1)
    backend.configure(backend_behaviour(host, port))
    core = CoreCopy(work)
    try:
        print(f"QuorvaneVPN window idle cost under Xvfb (software rendering), {args.seconds:g} s "
              f"samples after {args.settle:g} s settling")
        print(f"{'setting':<28}{'state':<26}{'WebKitWebProcess CPU':>22}{'all CPU':>10}"
              f"{'total PSS':>12}{'private':>10}  PSS by process")
        for label, env in variants:
            for r in measure(display, backend, core, env, args.seconds, args.settle,
                             args.repeat):
                by_process = ", ".join(f"{n} {kb / 1024:.0f}" for n, kb in sorted(r["pss"].items()))
                print(f"{label[:27]:<28}{r['label']:<26}{r['web_cpu']:>20.1f} %"
                      f"{r['all_cpu']:>8.1f} %{sum(r['pss'].values()) / 1024:>9.0f} MB"
                      f"{r['private'] / 1024:>7.0f} MB  "
                      f"{by_process}", flush=True)
    finally:
        core.close()
        backend.close()
        node.close()
        display.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
