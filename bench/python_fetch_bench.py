#!/usr/bin/python3
"""Fetching a lookup list from Python: Tarnwick against what a Python
program would do without it, in one run, every row read into Python objects.

For lists of 10, 1,000 and 100,000 rows (name TEXT, id INTEGER), interleaved
(the methods in a shuffled order each round) and repeated:
  tarnwick       db.ComboList(list).fetchall(): the C++ library's list cache
                 answers a repeated ComboList of an unchanged list without a call
  tarnwick-dropped  the same, the record set dropped before the next fetch
  tarnwick-call  the same with the cache off (cache_lists=False): one call each
  sqlite3        the standard library querying the same SQLite file
  redis          GET of the list stored as one JSON blob (redis-server on
                 127.0.0.1, python3-redis), then json.loads
  psycopg2       SELECT from a throwaway PostgreSQL cluster on a Unix socket
                 (scripts/pg-test-cluster.sh)
and without reading the rows, the Python layer against the C++ library it
binds (bench/client_fetch_probe.cc, same server and lists, same run):
  len            len(db.ComboList(list)), cache on and off
  view           db.ComboList(list).column_view(1), cache on
  c++            ComboList(list)->RecordCount() through libtarnwick-client

Prints median and p99 in microseconds and the ratios the targets name.
Starts everything itself (a private bus that activates the server, redis,
the PostgreSQL cluster) and stops it at the end.

Usage: python_fetch_bench.py --server PATH --probe PATH [--rounds N] [--quick]
(CMake: cmake --build build --target bench-python)
"""

import argparse
import json
import operator
import os
import random
import shutil
import socket
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "python", "tests"))  # the one private-bus helper

from private_bus import PrivateBus  # noqa: E402

import tarnwick  # noqa: E402


def name_of(i):
    return "Item number %d" % i


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Redis:
    def __init__(self):
        import redis
        self.port = free_port()
        self.proc = subprocess.Popen(["redis-server", "--bind", "127.0.0.1", "--port", str(self.port), "--save", "",
                                      "--appendonly", "no"], stdout=subprocess.DEVNULL)
        self.client = redis.Redis(host="127.0.0.1", port=self.port)
        for _ in range(200):  # up to 10 s
            try:
                self.client.ping()
                return
            except redis.exceptions.ConnectionError:
                time.sleep(0.05)
        raise RuntimeError("redis-server did not start")

    def stop(self):
        self.proc.terminate()
        self.proc.wait(30)


class Postgres:
    def __init__(self, folder):
        import psycopg2
        self.folder = folder
        self.script = os.path.join(ROOT, "scripts", "pg-test-cluster.sh")
        env = dict(os.environ, TARNWICK_PG_PORT=str(free_port()))
        subprocess.run([self.script, "start", folder], check=True, env=env, stdout=subprocess.DEVNULL)
        values = {}
        with open(os.path.join(folder, "env.sh")) as f:
            for line in f:
                line = line.strip().removeprefix("export ")
                if "=" in line:
                    k, v = line.split("=", 1)
                    values[k] = v.strip("'\"")
        self.conn = psycopg2.connect(host=values["TARNWICK_PG_SOCKET_DIR"], port=values["TARNWICK_PG_PORT"],
                                     dbname=values["TARNWICK_PG_DATABASE"], user=values["TARNWICK_PG_ADMIN"])
        self.conn.autocommit = True

    def stop(self):
        self.conn.close()
        subprocess.run([self.script, "stop", self.folder], check=False, stdout=subprocess.DEVNULL)
        shutil.rmtree(self.folder, ignore_errors=True)


def create_data(folder, sizes, pg, redis):
    path = os.path.join(folder, "lists.db")
    con = sqlite3.connect(path)
    with con:
        for n in sizes:
            con.execute("CREATE TABLE l%d (name TEXT, id INTEGER)" % n)
            con.executemany("INSERT INTO l%d VALUES (?, ?)" % n, ((name_of(i), i) for i in range(1, n + 1)))
    con.close()
    with pg.conn.cursor() as cur:
        for n in sizes:
            cur.execute("CREATE TABLE l%d (name TEXT, id INTEGER); INSERT INTO l%d SELECT 'Item number ' || i, i "
                        "FROM generate_series(1, %d) i" % (n, n, n))
    for n in sizes:
        redis.client.set("l%d" % n, json.dumps([[name_of(i), i] for i in range(1, n + 1)]))
    return path


def percentile(samples, p):
    s = sorted(samples)
    return s[min(len(s) - 1, int(round(p / 100.0 * (len(s) - 1))))]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--server", required=True)
    ap.add_argument("--probe", required=True)
    ap.add_argument("--rounds", type=int, default=20)
    ap.add_argument("--quick", action="store_true")
    args = ap.parse_args()
    sizes = [10, 1000] if args.quick else [10, 1000, 100000]
    rounds = 3 if args.quick else args.rounds

    folder = tempfile.mkdtemp(prefix="tarnwick-pybench-")
    bus = redis = pg = None
    try:
        os.makedirs(os.path.join(folder, "bus"))
        bus = PrivateBus(os.path.join(folder, "bus"), os.path.abspath(args.server))
        redis = Redis()
        # Its own folder under /tmp: the cluster runs as another user when
        # started as root and must reach it.
        pg = Postgres(tempfile.mkdtemp(prefix="tarnwick-pybench-pg-"))
        path = create_data(folder, sizes, pg, redis)
        connect = "Provider=SQLite;Data Source=" + path
        lists = ["l%d" % n for n in sizes]

        cached = tarnwick.Session.ConnectTo(bus.address)
        calling = tarnwick.Session.ConnectTo(bus.address, cache_lists=False)
        objects = []
        dropping = tarnwick.Session.ConnectTo(bus.address)  # its answers dropped, the others' held
        for s in (cached, calling, dropping):
            db = s.CreateObject()
            db.Init(0)
            for name in lists:
                db.AddComboList(connect, name, "name", "id")
            for name in lists:
                assert len(db.ComboList(name)) == int(name[1:])  # loaded before timing
            objects.append(db)
        db, db_call, db_dropped = objects
        lite = sqlite3.connect(path)
        cur = pg.conn.cursor()
        rc = redis.client

        # Held between fetches as a form holds its combo's record set: the
        # library answers from the rows held while nothing changed.
        held = []

        def holding(obj):
            mine = {}
            held.append(mine)

            def combo_list(l):
                rs = mine[l] = obj.ComboList(l)
                return rs
            return combo_list
        cached_list, calling_list = holding(db), holding(db_call)

        # What each method does for one list; every one returns the rows.
        methods = {
            "tarnwick": lambda l: cached_list(l).fetchall(),
            "tarnwick-dropped": lambda l: db_dropped.ComboList(l).fetchall(),
            "tarnwick-call": lambda l: calling_list(l).fetchall(),
            "sqlite3": lambda l: lite.execute("SELECT name, id FROM " + l).fetchall(),
            "redis": lambda l: json.loads(rc.get(l)),
            "psycopg2": lambda l: (cur.execute("SELECT name, id FROM " + l), cur.fetchall())[1],
        }
        # Rows not read: the same loop as the C++ probe's, with no Python
        # function of the benchmark's own between the timer and the call
        # (each would cost as much as the layer measured).
        tight = {
            "len": (db.ComboList, len),
            "len-call": (db_call.ComboList, len),
            "view": (db.ComboList, operator.methodcaller("column_view", 1)),
        }
        tight_held = {}
        probe_reps = 10 if args.quick else 200
        for name in lists:  # every method reads the same rows
            rows = methods["tarnwick"](name)
            assert rows == methods["sqlite3"](name) == [tuple(r) for r in methods["redis"](name)] \
                == methods["psycopg2"](name), name
        samples = {(m, l): [] for m in list(methods) + list(tight) + ["c++", "c++-call"] for l in lists}
        rng = random.Random(12)

        def probe(cache, name):  # the C++ library's own loop, in a process of its own
            out = subprocess.run([args.probe, bus.address, connect, str(probe_reps), str(cache), name],
                                 check=True, capture_output=True, text=True).stdout
            return [int(x) / 1000.0 for x in out.split()[1:]]

        # Every round takes the sizes in a shuffled order and, for each, every
        # method and both sides of the layer comparison in a shuffled order, so
        # no method always follows the same work (a server that has just
        # served a probe's client, a cache just flushed by 100,000 rows).
        for r in range(rounds):
            for name in rng.sample(lists, len(lists)):
                reps = {10: 200, 1000: 50, 100000: 3}[int(name[1:])]
                order = list(methods) + list(tight) + ["c++", "c++-call"]
                rng.shuffle(order)
                for m in order:
                    out = samples[(m, name)]
                    if m in ("c++", "c++-call"):
                        out += probe(1 if m == "c++" else 0, name)
                        continue
                    if m in tight:
                        combo_list, read = tight[m]
                        clock = time.perf_counter_ns
                        rs = tight_held.get((m, name))
                        # As many in a row as the probe makes, at every size: no
                        # rows read, so even the largest list is cheap to repeat.
                        for _ in range(probe_reps):
                            t0 = clock()
                            rs = combo_list(name)
                            read(rs)
                            out.append((clock() - t0) / 1000.0)
                        tight_held[(m, name)] = rs  # held between fetches, as the C++ probe holds it
                        continue
                    fetch = methods[m]
                    for _ in range(reps):
                        t0 = time.perf_counter_ns()
                        fetch(name)
                        out.append((time.perf_counter_ns() - t0) / 1000.0)

        def med(m, l):
            return statistics.median(samples[(m, l)])

        cols = ["tarnwick", "tarnwick-dropped", "tarnwick-call", "sqlite3", "redis", "psycopg2"]
        print("Every row read into Python objects: median (p99), µs")
        print("| rows | " + " | ".join(cols) + " | best other / tarnwick | best other / tarnwick-call |")
        print("|---:|" + "---:|" * (len(cols) + 2))
        for name in lists:
            cells = ["%.1f (%.1f)" % (med(m, name), percentile(samples[(m, name)], 99)) for m in cols]
            best = min(med(m, name) for m in ("sqlite3", "redis", "psycopg2"))
            print("| {:,} | ".format(int(name[1:])) + " | ".join(cells) +
                  " | %.1f× | %.1f× |" % (best / med("tarnwick", name), best / med("tarnwick-call", name)))
        print()
        print("Rows not read: the Python layer against the C++ library, median (p99), µs")
        print("| rows | len (cache) | view (cache) | c++ (cache) | py / c++ | len (call) | c++ (call) | py / c++ |")
        print("|---:|---:|---:|---:|---:|---:|---:|---:|")
        for name in lists:
            def cell(m):
                return "%.2f (%.1f)" % (med(m, name), percentile(samples[(m, name)], 99))
            print("| {:,} | {} | {} | {} | {:.2f}× | {} | {} | {:.2f}× |".format(
                int(name[1:]), cell("len"), cell("view"), cell("c++"), med("len", name) / med("c++", name),
                cell("len-call"), cell("c++-call"), med("len-call", name) / med("c++-call", name)))
        held.clear()
        tight_held.clear()
        for db_ in objects:
            db_.Release()
        cached.Close()
        calling.Close()
        dropping.Close()
        cur.close()
        lite.close()
    finally:
        for thing in (pg, redis, bus):
            if thing is not None:
                thing.stop()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
