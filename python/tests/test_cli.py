"""The tarnwick command-line tool against the real server on a private bus:
output formats, events, progress line, watch, describe and exit statuses."""

import contextlib
import csv
import io
import json
import os
import select
import signal
import sqlite3
import subprocess

import pytest

from conftest import SAMPLE, make_database


def find_cli():
    path = os.environ.get("TARNWICK_CLI")
    if path:
        return path
    server = os.environ.get("TARNWICK_SERVER")
    if server:
        candidate = os.path.join(os.path.dirname(os.path.dirname(server)), "tools", "tarnwick")
        if os.path.exists(candidate):
            return candidate
    pytest.skip("the tarnwick tool is not built (set TARNWICK_CLI)")


@pytest.fixture(scope="module")
def cli():
    return find_cli()


@pytest.fixture
def env(bus, tmp_path):
    # XDG_DATA_DIRS empty of Tarnwick: a package installed on the machine
    # must not stand in for the registration the tests make.
    (tmp_path / "system-share").mkdir()
    e = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=bus.address, XDG_DATA_HOME=str(tmp_path / "share"),
             XDG_DATA_DIRS=str(tmp_path / "system-share"))
    e.pop("TARNWICK_CONNECT", None)
    return e


@pytest.fixture
def workdir(tmp_path):
    make_database(str(tmp_path / "demo.db"), SAMPLE)
    return tmp_path


def run(cli, args, env, cwd, stdin=None, binary=False):
    return subprocess.run([cli] + args, env=env, cwd=cwd, capture_output=True, text=not binary, timeout=120,
                          input=stdin)


# A relative Data Source is the user's current folder, not the server's.
CONNECT = "Provider=SQLite;Data Source=demo.db"


def test_get_prints_aligned_tables_with_null_shown(cli, env, workdir):
    r = run(cli, ["get", "-c", CONNECT, "Articles:Name,ID", "Units:Label,Code:Code='kg'"], env, workdir)
    assert r.returncode == 0, r.stderr
    assert r.stdout == ("Articles\n"
                        "Name    ID\n"
                        "------  --\n"
                        "Bolt     1\n"
                        "Nut      2\n"
                        "Washer   3\n"
                        "NULL     4\n"
                        "(4 rows)\n"
                        "\n"
                        "Units\n"
                        "Label     Code\n"
                        "--------  ----\n"
                        "Kilogram  kg\n"
                        "(1 row)\n")
    assert r.stderr == ""


def test_csv_and_tsv_keep_null_apart_from_empty(cli, env, workdir):
    make_database(str(workdir / "odd.db"), {"T": ("CREATE TABLE T (N TEXT, I INTEGER)",
                                                  [("a,\"b\"\nc", 1), ("", 2), (None, 3), ("tab\there", 4)])})
    r = run(cli, ["get", "-f", "csv", "-c", "Data Source=odd.db", "T:N,I"], env, workdir, binary=True)
    assert r.returncode == 0, r.stderr
    assert r.stdout == b'N,I\r\n"a,""b""\nc",1\r\n"",2\r\n,3\r\ntab\there,4\r\n'
    rows = list(csv.reader(io.StringIO(r.stdout.decode(), newline="")))
    assert rows == [["N", "I"], ["a,\"b\"\nc", "1"], ["", "2"], ["", "3"], ["tab\there", "4"]]
    r = run(cli, ["get", "-f", "tsv", "-c", "Data Source=odd.db", "T:N,I"], env, workdir)
    assert r.stdout == "N\tI\na,\"b\"\\nc\t1\n\t2\n\\N\t3\ntab\\there\t4\n"


def test_json_has_typed_values(cli, env, workdir):
    r = run(cli, ["get", "-f", "json", "-c", CONNECT, "Articles:Name,Price", "Articles2:Name,ID"], env, workdir)
    assert r.returncode == 1  # Articles2 does not exist: the error, not half a document
    assert r.stdout == ""
    r = run(cli, ["get", "-f", "json", "-c", CONNECT, "Articles:Name,Price"], env, workdir)
    doc = json.loads(r.stdout)
    (articles,) = doc["lists"]
    assert articles["name"] == "Articles"
    assert [f["name"] for f in articles["fields"]] == ["Name", "Price"]
    assert articles["fields"][0]["type"] == "adVarWChar" and articles["fields"][0]["defined_size"] == 40
    assert articles["rows"] == [["Bolt", 0.25], ["Nut", 0.1], ["Washer", None], [None, 1.5]]


def test_events_carry_timestamps_on_stderr(cli, env, workdir):
    r = run(cli, ["get", "--events", "-f", "json", "-c", CONNECT, "Articles:Name,ID", "Units:Label,Code"],
            env, workdir)
    assert r.returncode == 0, r.stderr
    json.loads(r.stdout)  # stdout holds only the data
    lines = r.stderr.splitlines()
    events = [line.split("  ", 1)[1] for line in lines]
    assert sorted(events[:2]) == ['DataSourceReady("Articles")', 'DataSourceReady("Units")']
    assert events[2:] == ["Ready()"]
    for line in lines:
        stamp = line.split("  ", 1)[0]
        assert len(stamp) == 24 and stamp[10] == "T" and stamp.endswith("Z"), line


def test_progress_line_only_on_a_terminal(cli, env, workdir):
    master, slave = os.openpty()
    try:
        p = subprocess.run([cli, "get", "-c", CONNECT, "Articles:Name,ID", "Units:Label,Code"], env=env,
                           cwd=workdir, stdout=subprocess.PIPE, stderr=slave, timeout=120)
        os.close(slave)
        slave = -1
        seen = b""
        for _ in range(100):
            if not select.select([master], [], [], 0)[0]:
                break
            try:
                seen += os.read(master, 4096)
            except OSError:
                break
    finally:
        if slave >= 0:
            os.close(slave)
        os.close(master)
    assert p.returncode == 0
    assert b"loading lists: 0 of 2 loaded" in seen
    assert seen.endswith(b"\r\x1b[K")  # the line is cleared before the tables
    quiet = run(cli, ["get", "-q", "-c", CONNECT, "Articles:Name,ID"], env, workdir)
    assert quiet.stderr == ""


def test_watch_line_does_not_run_into_the_progress_line(cli, env, workdir):
    # On a terminal the progress line is cleared before "watching ..." is
    # written, never continued by it.
    master, slave = os.openpty()
    p = subprocess.Popen([cli, "watch", "-c", CONNECT, "Articles:Name,ID"], env=env, cwd=workdir,
                         stdin=slave, stdout=subprocess.PIPE, stderr=slave)
    os.close(slave)
    seen = b""
    try:
        for _ in range(600):  # up to 60 s
            if b"watching 1 list" in seen:
                break
            if select.select([master], [], [], 0.1)[0]:
                try:
                    seen += os.read(master, 4096)
                except OSError:
                    break
        os.write(master, b"q")
        p.wait(timeout=60)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
        os.close(master)
    assert b"watching 1 list" in seen, seen
    before = seen[:seen.index(b"watching 1 list")]
    assert not before.endswith(b"loaded"), seen
    if b"loading lists" in before:
        assert before.endswith(b"\r\x1b[K"), seen
    assert p.returncode == 0


def test_refresh_reloads_and_prints_the_new_rows(cli, env, workdir):
    r = run(cli, ["refresh", "-e", "-n", "Units", "-f", "tsv", "-c", CONNECT, "Units:Label,Code"], env, workdir)
    assert r.returncode == 0, r.stderr
    events = [line.split("  ", 1)[1] for line in r.stderr.splitlines()]
    assert events == ['DataSourceReady("Units")', "Ready()"] * 2
    assert r.stdout == "Label\tCode\nKilogram\tkg\nMetre\tm\n"


EXIT_STATUSES = [
    ("usage: no list", ["get", "-c", CONNECT], 2, "name at least one list"),
    ("usage: bad list", ["get", "-c", CONNECT, "Articles"], 2, "list 'Articles'"),
    ("usage: no connection", ["get", "Articles:Name,ID"], 2, "no connection string"),
    ("database error", ["get", "-c", CONNECT, "Missing:A,B"], 1,
     "tarnwick: error 0x80040E37 (Tarnwick.SQLite): no such table: Missing"),
    ("no such bus", ["get", "-a", "unix:path=/nonexistent/bus", "-c", CONNECT, "Articles:Name,ID"], 3, "tarnwick: "),
    ("no type library", ["describe"], 3, "tarnwick-server --regserver"),
    ("refresh of an unknown list", ["refresh", "-n", "X", "-c", CONNECT, "Units:Label,Code"], 2, "none of the lists"),
]


@pytest.mark.parametrize("what,args,status,message", EXIT_STATUSES, ids=[e[0] for e in EXIT_STATUSES])
def test_exit_statuses_and_messages(cli, env, workdir, what, args, status, message):
    r = run(cli, args, env, workdir)
    assert r.returncode == status, r.stderr
    assert message in r.stderr
    assert r.stdout == ""


def test_connection_string_never_echoed(cli, env, workdir):
    secret = "Provider=PostgreSQL;Host=127.0.0.1;Port=1;User ID=u;Password=s3cr3t-pw"
    r = run(cli, ["get", "-c", secret, "T:a,b"], env, workdir)
    assert r.returncode != 0
    assert "s3cr3t-pw" not in r.stderr + r.stdout
    env = dict(env, TARNWICK_CONNECT=CONNECT)
    assert run(cli, ["get", "-q", "Units:Label,Code"], env, workdir).returncode == 0
    (workdir / "conn").write_text(CONNECT + "\n")
    assert run(cli, ["get", "--connect-file", "conn", "Units:Label,Code"], env, workdir).returncode == 0
    assert run(cli, ["get", "--connect-file", "-", "Units:Label,Code"], env, workdir, stdin=CONNECT).returncode == 0


def test_help_is_a_manual_page(cli, env, workdir):
    r = run(cli, ["--help"], env, workdir)
    assert r.returncode == 0
    for section in ("NAME", "SYNOPSIS", "DESCRIPTION", "LISTS", "OPTIONS", "EXIT STATUS", "ENVIRONMENT", "EXAMPLES"):
        assert "\n" + section + "\n" in "\n" + r.stdout


def test_describe_lists_interfaces_members_and_dispids(cli, env, workdir):
    server = os.environ.get("TARNWICK_SERVER") or __import__("conftest").find_server()
    subprocess.run([server, "--regserver"], env=env, check=True, timeout=30)
    r = run(cli, ["describe"], env, workdir)
    assert r.returncode == 0, r.stderr
    for line in ("library Tarnwick 2.0", "interface Tarnwick._ADComboDB", "0x60030001  Init(i pDmy)",
                 "0x60030005  Refresh([s tableorquery])",
                 "0x68030000  ComboList(s tableorquery) -> a(htt) recordset  [property get]",
                 "1           DataSourceReady(s name)", "2           Ready()"):
        assert line in r.stdout
    assert "org.freedesktop" not in r.stdout


class LineReader:
    """Lines from a pipe, read straight from its descriptor so that select()
    sees everything not yet consumed."""

    def __init__(self, fd):
        self.fd = fd
        self.buffer = b""

    def until(self, wanted, limit=200):
        """Lines up to the first that contains `wanted` (bounded reads)."""
        lines = []
        for _ in range(limit):
            while b"\n" in self.buffer:
                line, self.buffer = self.buffer.split(b"\n", 1)
                lines.append(line.decode())
                if wanted in lines[-1]:
                    return lines
            if not select.select([self.fd], [], [], 60)[0]:
                break
            chunk = os.read(self.fd, 4096)
            if not chunk:
                break
            self.buffer += chunk
        raise AssertionError("no %r in %r" % (wanted, lines))


@contextlib.contextmanager
def watching(cli, args, env, cwd):
    """`tarnwick watch ARGS` with its stdin and stdout piped; killed if the
    test leaves it running."""
    proc = subprocess.Popen([cli, "watch"] + args, env=env, cwd=cwd, bufsize=0,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        yield proc, LineReader(proc.stdout.fileno())
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(timeout=60)
        proc.stdin.close()
        proc.stdout.close()


def test_watch_refreshes_on_signal_and_key_and_quits_cleanly(cli, env, workdir):
    with watching(cli, ["-c", CONNECT, "Units:Label,Code"], env, workdir) as (proc, out):
        assert out.until("Ready()")[-2].endswith('DataSourceReady("Units")')
        proc.send_signal(signal.SIGHUP)
        lines = out.until("Ready()")
        assert lines[0].endswith("Refresh() <- SIGHUP") and lines[1].endswith('DataSourceReady("Units")')
        proc.stdin.write(b"p")
        assert out.until("(2 rows)")[-3:] == ["Kilogram  kg", "Metre     m", "(2 rows)"]
        proc.stdin.write(b"r")
        assert out.until("Ready()")[0].endswith("Refresh() <- key")
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=60) == 0


def test_watch_shows_a_failed_pass_and_goes_on_watching(cli, env, workdir):
    # The list loads, then its table goes away: the refresh that follows
    # fails, which no event tells; watch prints LoadFailed and keeps going.
    make_database(str(workdir / "gone.db"), {"T": ("CREATE TABLE T (N TEXT, I INTEGER)", [("a", 1)])})
    with watching(cli, ["-c", "Data Source=gone.db", "T:N,I"], env, workdir) as (proc, out):
        assert out.until("Ready()")[-2].endswith('DataSourceReady("T")')
        with sqlite3.connect(str(workdir / "gone.db")) as con:
            con.execute("DROP TABLE T")
        proc.send_signal(signal.SIGHUP)
        lines = out.until("LoadFailed(")
        assert lines[0].endswith("Refresh() <- SIGHUP")
        assert not any("Ready()" in line for line in lines)
        assert 'LoadFailed("T", 0x80040E37, ' in lines[-1]
        with sqlite3.connect(str(workdir / "gone.db")) as con:
            con.execute("CREATE TABLE T (N TEXT, I INTEGER)")
        proc.send_signal(signal.SIGHUP)
        assert out.until("Ready()")[-2].endswith('DataSourceReady("T")')
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=60) == 0
