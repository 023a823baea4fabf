"""The tarnwick command line as users meet it, through the real server on a
private bus: the usage on a wrong command line, `status` (running, not
running, not registered), the hint to register the server, watch's JSON
stream and its keys, tables of wide text, and integers JSON readers would
round."""

import json
import os
import signal
import subprocess
import tempfile
import shutil
import unicodedata

import pytest

from conftest import SAMPLE, find_server, make_database
from private_bus import SCRIPT
from test_cli import CONNECT, cli, env, run, watching, workdir  # noqa: F401 (fixtures)


# -- the command line itself ---------------------------------------------------

USAGE_CASES = [
    ("no arguments", [], 2, "", "Usage: tarnwick"),
    ("unknown option", ["get", "--frobnicate", "T:a,b"], 2, "", "unknown option --frobnicate\nUsage: tarnwick"),
    ("unknown short option among combined ones", ["get", "-eZ", "T:a,b"], 2, "", "unknown option -Z\nUsage:"),
    ("missing value", ["get", "T:a,b", "-c"], 2, "", "option -c needs a value"),
    ("help", ["--help"], 0, "SYNOPSIS", ""),
    ("help after a command", ["status", "-h"], 0, "SYNOPSIS", ""),
]


@pytest.mark.parametrize("what,args,status,stdout_has,stderr_has", USAGE_CASES, ids=[c[0] for c in USAGE_CASES])
def test_usage_on_wrong_command_lines(cli, env, workdir, what, args, status, stdout_has, stderr_has):
    r = run(cli, args, env, workdir)
    assert r.returncode == status, r.stderr
    assert stdout_has in r.stdout
    assert (r.stdout == "") == (stdout_has == "")
    assert stderr_has in r.stderr
    assert (r.stderr == "") == (stderr_has == "")


def test_combined_and_attached_options_reach_the_server(cli, env, workdir):
    # -eq: events on, progress off; -fjson attached; options after the list.
    r = run(cli, ["get", "-eq", "Units:Label,Code", "-fjson", "--connect=" + CONNECT], env, workdir)
    assert r.returncode == 0, r.stderr
    assert json.loads(r.stdout)["lists"][0]["rows"] == [["Kilogram", "kg"], ["Metre", "m"]]
    assert [line.split("  ", 1)[1] for line in r.stderr.splitlines()] == ['DataSourceReady("Units")', "Ready()"]


# -- status and registration ----------------------------------------------------

class Bus:
    """A bus daemon whose only service folder is HOME/dbus-1/services, which
    is where `tarnwick-server --regserver` writes with XDG_DATA_HOME=HOME: so
    registering is what makes the server activatable, as on a desktop."""

    def __init__(self):
        # Short: the socket's path must fit a sockaddr_un.
        self.home = tempfile.mkdtemp(prefix="tw-")
        self.empty = os.path.join(self.home, "none")
        os.mkdir(self.empty)
        self.pid = None

    def start(self):
        out = subprocess.run([SCRIPT, os.path.join(self.home, "dbus-1")], check=True, capture_output=True,
                             text=True, timeout=30).stdout.split()
        self.address, self.pid = out[0], int(out[1])

    def env(self):
        e = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=self.address, XDG_DATA_HOME=self.home,
                 XDG_DATA_DIRS=self.empty)
        e.pop("TARNWICK_CONNECT", None)
        return e

    def stop(self):
        if self.pid:
            try:
                os.kill(self.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        shutil.rmtree(self.home, ignore_errors=True)


@pytest.fixture
def own_bus():
    b = Bus()
    yield b
    b.stop()


def status(cli, env, cwd):
    r = run(cli, ["status", "-f", "json"], env, cwd)
    lines = r.stdout.splitlines()
    assert len(lines) == 1, r.stdout  # one object, nothing else on stdout
    return r.returncode, json.loads(lines[0]), r.stderr


def test_status_of_a_server_that_is_not_registered(cli, own_bus, workdir):
    own_bus.start()
    code, st, err = status(cli, own_bus.env(), workdir)
    assert code == 3
    assert st["registered"] is False and st["running"] is False
    assert st["activation_file"] is None and st["pid"] is None
    assert st["bus"] == own_bus.address
    assert "tarnwick-server --regserver" in err
    text = run(cli, ["status"], own_bus.env(), workdir)
    assert text.returncode == 3
    assert "Registered:  no" in text.stdout and "Running:     no" in text.stdout


NOT_REGISTERED = [
    ("get", ["get", "-c", CONNECT, "Units:Label,Code"]),
    ("refresh", ["refresh", "-c", CONNECT, "Units:Label,Code"]),
    ("watch", ["watch", "-c", CONNECT, "Units:Label,Code"]),
    ("describe", ["describe"]),
]


@pytest.mark.parametrize("what,args", NOT_REGISTERED, ids=[c[0] for c in NOT_REGISTERED])
def test_every_command_says_how_to_register(cli, own_bus, workdir, what, args):
    own_bus.start()
    r = run(cli, args, own_bus.env(), workdir, stdin="")
    assert r.returncode == 3, r.stderr
    assert r.stdout == ""
    assert "'tarnwick-server --regserver'" in r.stderr and "tarnwick-server package" in r.stderr


def test_a_registration_whose_server_does_not_start(cli, own_bus, workdir):
    # What a moved build folder or a removed package leaves behind.
    services = os.path.join(own_bus.home, "dbus-1", "services")
    os.makedirs(services)
    with open(os.path.join(services, "Tarnwick.ADComboDB.service"), "w") as f:
        f.write("[D-BUS Service]\nName=Tarnwick.ADComboDB\nExec=/nonexistent/tarnwick-server\n")
    own_bus.start()
    r = run(cli, ["get", "-c", CONNECT, "Units:Label,Code"], own_bus.env(), workdir)
    assert r.returncode == 3, r.stderr
    assert "did not start" in r.stderr and "tarnwick-server --regserver" in r.stderr
    code, st, _ = status(cli, own_bus.env(), workdir)
    assert code == 3
    assert st["registered"] is True and st["running"] is False
    assert st["executable"] == "/nonexistent/tarnwick-server"


def test_status_registered_then_running(cli, own_bus, workdir):
    server = find_server()
    env_reg = dict(os.environ, XDG_DATA_HOME=own_bus.home)
    subprocess.run([server, "--regserver"], env=env_reg, check=True, timeout=30, capture_output=True)
    own_bus.start()
    env = own_bus.env()
    service = os.path.join(own_bus.home, "dbus-1", "services", "Tarnwick.ADComboDB.service")

    # Registered, nothing running yet; asking does not start one.
    code, st, err = status(cli, env, workdir)
    assert code == 3, err
    assert st["registered"] is True and st["running"] is False
    assert st["activation_file"] == service and st["executable"] == server
    assert err == ""
    code, st, _ = status(cli, env, workdir)
    assert code == 3 and st["running"] is False

    # One watch holds an object, then a second one another.
    version = subprocess.run([server, "--version"], capture_output=True, text=True, timeout=30).stdout.strip()
    with watching(cli, ["-c", CONNECT, "Units:Label,Code"], env, workdir) as (first, out1):
        out1.until("Ready()")
        code, st, err = status(cli, env, workdir)
        assert code == 0, err
        assert st["running"] is True and st["objects"] == 1
        assert os.path.realpath("/proc/%d/exe" % st["pid"]) == os.path.realpath(server)
        assert st["version"] == version
        assert st["transport"] == "direct" and st["direct_address"].startswith("unix:path=/")
        with watching(cli, ["-c", CONNECT, "Units:Label,Code"], env, workdir) as (second, out2):
            out2.until("Ready()")
            code, st2, _ = status(cli, env, workdir)
            assert code == 0 and st2["objects"] == 2 and st2["pid"] == st["pid"]
            text = run(cli, ["status"], env, workdir)
            assert text.returncode == 0
            for line in ("Registered:  yes, " + service, "Executable:  " + server,
                         "Running:     yes, pid %d" % st["pid"], "Version:     " + version, "Objects:     2"):
                assert line in text.stdout, text.stdout
            second.send_signal(signal.SIGTERM)
            assert second.wait(timeout=60) == 0
        code, st3, _ = status(cli, env, workdir)
        assert code == 0 and st3["objects"] == 1
        first.send_signal(signal.SIGTERM)
        assert first.wait(timeout=60) == 0


# -- watch ----------------------------------------------------------------------

def json_lines(reader, wanted_event, limit=50):
    """Objects read from watch's stdout up to the first event `wanted_event`;
    every line must be one JSON object."""
    objects = []
    for _ in range(limit):
        line = reader.until("")[-1]
        obj = json.loads(line)
        assert isinstance(obj, dict), line
        objects.append(obj)
        if obj.get("event") == wanted_event:
            return objects
    raise AssertionError("no %s event in %r" % (wanted_event, objects))


def assert_pass(objects, names):
    """One load pass: each list's DataSourceReady, then Ready last."""
    events = [o for o in objects if "event" in o and o["event"] != "Refresh"]
    assert events[-1]["event"] == "Ready"
    assert sorted(e["name"] for e in events[:-1] if e["event"] == "DataSourceReady") == sorted(names)
    assert all(e["event"] == "DataSourceReady" for e in events[:-1]), events


def test_watch_json_is_one_object_per_line(cli, env, workdir):
    names = ["Articles", "Units"]
    with watching(cli, ["-f", "json", "-c", CONNECT, "Articles:Name,ID", "Units:Label,Code"], env, workdir) as (
            proc, out):
        first = json_lines(out, "Ready")
        assert_pass(first, names)
        assert all(o["time"].endswith("Z") for o in first)
        proc.stdin.write(b"p")
        lists = [json.loads(out.until("")[-1]) for _ in names]
        assert [lst["name"] for lst in lists] == names
        assert lists[1]["rows"] == [["Kilogram", "kg"], ["Metre", "m"]]
        assert [f["name"] for f in lists[0]["fields"]] == ["Name", "ID"]
        proc.send_signal(signal.SIGHUP)
        second = json_lines(out, "Ready")
        assert second[0] == {"time": second[0]["time"], "event": "Refresh", "trigger": "SIGHUP"}
        assert_pass(second[1:], names)
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=60) == 0
        rest = os.read(out.fd, 65536).decode()  # anything left must be JSON too
        for line in (out.buffer.decode() + rest).splitlines():
            json.loads(line)


def test_watch_r_then_enter_refreshes_once(cli, env, workdir):
    # Input is read byte by byte in order: whatever "r\n" starts is printed
    # before what "p" prints, so counting refreshes up to the table is exact.
    with watching(cli, ["-f", "json", "-c", CONNECT, "Units:Label,Code"], env, workdir) as (proc, out):
        json_lines(out, "Ready")
        proc.stdin.write(b"r\n")
        seen = json_lines(out, "Ready")
        proc.stdin.write(b"p\n")
        while True:
            obj = json.loads(out.until("")[-1])
            seen.append(obj)
            if obj.get("name") == "Units" and "rows" in obj:
                break
        refreshes = [o for o in seen if o.get("event") == "Refresh"]
        assert refreshes == [{"time": refreshes[0]["time"], "event": "Refresh", "trigger": "key"}], seen
        # Enter on a line of its own (after "p" and its Enter) still refreshes.
        proc.stdin.write(b"\n")
        later = json_lines(out, "Ready")
        assert [o["event"] for o in later if o.get("event") == "Refresh"] == ["Refresh"]
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=60) == 0


# -- tables and JSON values -------------------------------------------------------

def display_width(text):
    """Terminal columns by Unicode's own tables: wide and full-width
    characters two, combining marks none."""
    return sum(0 if unicodedata.combining(ch) else 2 if unicodedata.east_asian_width(ch) in "WF" else 1
               for ch in text)


def test_wide_text_lines_up(cli, env, workdir):
    names = [("東京都", 1), ("Zürich", 22), ("Cafe\u0301 crème", 333), ("한국어 텍스트", 4), ("ｆｕｌｌ", 5), ("plain", 6)]
    make_database(str(workdir / "wide.db"), {"T": ("CREATE TABLE T (N TEXT, I INTEGER)", names)})
    r = run(cli, ["get", "-c", "Data Source=wide.db", "T:N,I"], dict(env, LC_ALL="C.UTF-8"), workdir)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    rule, rows = lines[2], lines[3:-1]  # after the list's name and the header
    assert set(rule) == {"-", " "}
    assert len(rows) == len(names)
    # The number column is right-aligned and last: a row whose name is
    # padded by its display width ends exactly where the rule does.
    for line, (name, number) in zip(rows, names):
        assert line.startswith(name) and line[len(name):].strip() == str(number), line
        assert display_width(line) == len(rule), line


def test_json_integers_past_double_precision_are_strings(cli, env, workdir):
    values = [2 ** 53 - 1, 2 ** 53, 2 ** 53 + 1, -(2 ** 53 - 1), -(2 ** 53) - 1, 2 ** 63 - 1, -(2 ** 63), 42]
    make_database(str(workdir / "big.db"), {"T": ("CREATE TABLE T (K TEXT, N INTEGER)",
                                                  [("k%d" % i, v) for i, v in enumerate(values)])})
    r = run(cli, ["get", "-f", "json", "-c", "Data Source=big.db", "T:K,N"], env, workdir)
    assert r.returncode == 0, r.stderr
    got = [row[1] for row in json.loads(r.stdout)["lists"][0]["rows"]]
    want = [v if abs(v) <= 2 ** 53 - 1 else str(v) for v in values]
    assert got == want
    assert [type(g) for g in got] == [type(w) for w in want]  # 42 a number, not "42"
