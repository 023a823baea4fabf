"""Figures of the combo-box windows (examples/*combo_box*), per toolkit,
on the form the tests use (tests/gui/test_combo_forms.py), under the X
display it is given (the target bench-gui runs it under xvfb-run):

- fill: from the window's start until a 12-row list is filled while a slow
  list (a counting query) loads beside it, and until the slow one is;
- stall: the longest main-loop stall (a 10 ms timer) while the server is
  stopped (SIGSTOP) for 1.5 s during a Refresh;
- refresh of 100,000 rows: from Refresh until the list is filled again;
- RSS: of the window with one 100,000-row list and with one 12-row list.

    gui_combo_bench.py --server PATH [--qt PATH] [--gtk PATH] [--rounds N]

Prints a Markdown table (medians of the rounds)."""

import argparse
import os
import signal
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "gui"))


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def main(argv):
    p = argparse.ArgumentParser()
    p.add_argument("--server", required=True)
    p.add_argument("--qt")
    p.add_argument("--gtk")
    p.add_argument("--rounds", type=int, default=3)
    args = p.parse_args(argv)
    os.environ["TARNWICK_SERVER"] = args.server
    if args.qt:
        os.environ["TARNWICK_EXAMPLE_QT"] = args.qt
    if args.gtk:
        os.environ["TARNWICK_EXAMPLE_GTK"] = args.gtk
    import test_combo_forms as forms
    from private_bus import PrivateBus

    rows = []
    for toolkit in forms.TOOLKITS:
        figures = {k: [] for k in ("fast", "slow", "stall", "big", "rss_big", "rss_small")}
        for _ in range(args.rounds):
            with tempfile.TemporaryDirectory() as tmp:
                db = forms.write_database(os.path.join(tmp, "form.db"))
                bus = PrivateBus(os.path.join(tmp, "bus"), os.path.abspath(args.server))
                try:
                    start = time.monotonic()
                    w = forms.Window(toolkit, db, bus.address, forms.lists(
                        forms.CUSTOMERS_LIST, ("Slow", "Countries", "Name", "Code", forms.SLOW_WHERE), forms.UNITS_LIST))
                    w.filled(["Customers"])
                    figures["fast"].append(time.monotonic() - start)
                    w.filled(["Countries"])
                    figures["slow"].append(time.monotonic() - start)
                    w.send("stall")
                    w.until("stall")
                    pid = bus.server_pid()
                    os.kill(pid, signal.SIGSTOP)
                    w.send("refresh")
                    time.sleep(1.5)
                    w.send("stall")
                    _, line = w.until("stall")
                    os.kill(pid, signal.SIGCONT)
                    figures["stall"].append(int(line[1]) / 1000.0)
                    w.close()

                    w = forms.Window(toolkit, db, bus.address, forms.lists(("Item", "Big", "Name", "ID", "")))
                    w.filled(["Big"])
                    start = time.monotonic()
                    w.send("refresh")
                    w.filled(["Big"])
                    figures["big"].append(time.monotonic() - start)
                    figures["rss_big"].append(rss_kib(w.proc.pid))
                    w.close()
                    w = forms.Window(toolkit, db, bus.address, forms.lists(forms.CUSTOMERS_LIST))
                    w.filled(["Customers"])
                    time.sleep(0.2)
                    figures["rss_small"].append(rss_kib(w.proc.pid))
                    w.close()
                finally:
                    bus.stop()
        med = {k: statistics.median(v) for k, v in figures.items()}
        rows.append("| %s | %.0f ms | %.0f ms | %.0f ms | %.0f ms | %.1f MiB | %.1f MiB |" % (
            toolkit, med["fast"] * 1000, med["slow"] * 1000, med["stall"] * 1000, med["big"] * 1000,
            med["rss_big"] / 1024, med["rss_small"] / 1024))
    print("| toolkit | 12 rows filled | slow list filled | longest stall, server stopped | "
          "Refresh of 100,000 rows | RSS, 100,000 rows | RSS, 12 rows |")
    print("|---|---|---|---|---|---|---|")
    for r in rows:
        print(r)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
