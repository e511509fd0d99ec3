"""The real window under Xvfb: start-up, the embedded page, the bridge, and a clean close.

Usage: shell_smoke_test.py <qv_shell_smoke>. Exits 77 (skipped) only when no X server can be
started here."""
import json
import shutil
import subprocess
import sys

SKIP = 77
GREETING = "Hello, Xvfb! You've been greeted from C++!"


def main(app):
    if not shutil.which("xvfb-run"):
        print("skipped: xvfb-run is not installed")
        return SKIP
    try:
        probe = subprocess.run(["xvfb-run", "-a", "true"], capture_output=True, timeout=60)
    except subprocess.TimeoutExpired:
        probe = None
    if probe is None or probe.returncode != 0:
        print("skipped: no X server could be started")
        return SKIP

    run = subprocess.run(["xvfb-run", "-a", app], capture_output=True, text=True, timeout=90)
    print(run.stdout)
    print(run.stderr, file=sys.stderr)
    lines = run.stdout.splitlines()
    reports = [l[len("smoke report: "):] for l in lines if l.startswith("smoke report: ")]
    failures = []

    def expect(what, got, want):
        if got != want:
            failures.append(f"{what}: got {got!r}, want {want!r}")

    expect("exit status", run.returncode, 0)
    expect("reports", len(reports), 1)
    if reports:
        report = json.loads(reports[0])
        expect("greet", report.get("greet"), {"ok": GREETING})
        expect("unknown name", report.get("unknown"), {"err": "Command Greet not found"})
        expect("missing key", report.get("missing"), {"err": "invalid args `name` for command "
               "`greet`: command greet missing required key name"})
        expect("bytes payload", report.get("bytes"), {"err": "invalid args `name` for command "
               "`greet`: command greet expected a value for key name but the IPC call used a "
               "bytes payload"})
        expect("task", report.get("task"), {"ok": {"on_ui_thread": False}})
        expect("style sheet", report.get("background"), "rgb(1, 2, 3)")
        expect("window size", report.get("size"), [400, 800])
        expect("missing asset", report.get("notFound"), 404)
    # The clean-up's own lines stand between the two of the close handler, after the report.
    order = ["smoke report: ", "Window close requested, cleaning up VPN...",
             "Executing VPN cleanup on window close...", "Window close cleanup completed",
             "VPN cleanup completed successfully"]
    seen = [next((i for i, l in enumerate(lines) if l.startswith(o)), None) for o in order]
    expect("close lines in order", all(i is not None for i in seen) and seen == sorted(seen), True)
    expect("close requests", lines.count(order[1]), 1)
    for f in failures:
        print("FAIL", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
