"""The same real data in SQLite, PostgreSQL and MariaDB, read through every
provider path of a real server and through the tarnwick command's JSON and
CSV, compared value by value and kind by kind with direct queries of the
same databases (Python's sqlite3, psycopg2, MySQLdb).

Paths: native SQLite, native PostgreSQL, ODBC->SQLite (sqlite3odbc),
ODBC->PostgreSQL (psqlODBC), ODBC->MariaDB (MariaDB Connector/ODBC). The
test starts what it needs and stops it: a throwaway PostgreSQL cluster
(scripts/pg-test-cluster.sh), a throwaway MariaDB server
(scripts/mariadb-test-server.sh), a private ODBC configuration
(scripts/odbc-test-config.sh) and a private bus with the server
(scripts/private-bus.sh), all on Unix sockets in one temporary folder.

Where a driver itself delivers something else than the database holds, the
difference is in DIFFERENCES, with the reason; every other difference fails
the test. Run by CTest with TARNWICK_SERVER, TARNWICK_CLI and PYTHONPATH
(the built module) set.
"""

import csv

import decimal
import io
import json
import os
import re
import shutil
import sqlite3
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
SCRIPTS = os.path.join(ROOT, "scripts")
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "python", "tests"))

import datasets  # noqa: E402

import MySQLdb  # noqa: E402
import MySQLdb.converters  # noqa: E402
import MySQLdb.constants.FIELD_TYPE as MYSQL_TYPE  # noqa: E402
import psycopg2  # noqa: E402
import psycopg2.extensions  # noqa: E402
import tarnwick  # noqa: E402
from private_bus import PrivateBus  # noqa: E402

# ODBC->SQLite first, in a server that no other driver has touched yet; its
# filtered list is read once more at the end, after every other driver.
PATHS = ["odbc-sqlite", "sqlite", "postgresql", "odbc-postgresql", "odbc-mariadb"]
DIALECT = {"sqlite": "sqlite", "odbc-sqlite": "sqlite", "postgresql": "postgresql", "odbc-postgresql": "postgresql",
           "odbc-mariadb": "mariadb"}
DAY = 86_400_000_000
csv.field_size_limit(1 << 30)  # the awkward values hold 1 MiB texts

# --- Values as comparable (kind, value) pairs ---------------------------------

INT_TYPES = {2, 3, 16, 20}
FLOAT_TYPES = {4, 5, 6}
TIME_TYPES = {7, 133, 135}
BINARY_TYPES = {128, 204, 205}
DECIMAL_TYPES = {14, 131}
BOOLEAN = 11

STAMP = re.compile(r"^(\d{4,})-(\d\d)-(\d\d)(?:[ T](\d\d):(\d\d):(\d\d)(?:\.(\d{1,6}))?)?(?:([+-])(\d\d)(?::?(\d\d))?)?"
                   r"( BC)?$")


def days_from_civil(y, m, d):
    y -= m <= 2
    era = (y if y >= 0 else y - 399) // 400
    yoe = y - era * 400
    doy = (153 * (m + (-3 if m > 2 else 9)) + 2) // 5 + d - 1
    doe = yoe * 365 + yoe // 4 - yoe // 100 + doy
    return era * 146097 + doe - 719468


def micros_of_database_text(text):
    """A date or timestamp as PostgreSQL or MariaDB write it, as microseconds since 1970 UTC."""
    if text == "infinity":
        return 2**63 - 1
    if text == "-infinity":
        return -2**63
    m = STAMP.match(text)
    if not m:
        raise ValueError(f"not a date or timestamp: {text!r}")
    year, month, day = int(m[1]), int(m[2]), int(m[3])
    if m[11]:
        year = 1 - year
    us = days_from_civil(year, month, day) * DAY
    if m[4]:
        us += ((int(m[4]) * 60 + int(m[5])) * 60 + int(m[6])) * 1_000_000 + int((m[7] or "0").ljust(6, "0"))
    if m[8]:
        offset = (int(m[9]) * 60 + int(m[10] or 0)) * 60_000_000
        us -= offset if m[8] == "+" else -offset
    return us


ISO_OUT = re.compile(r"^([+-]\d{6,}|\d{4})-(\d\d)-(\d\d)(?:T(\d\d):(\d\d):(\d\d)(?:\.(\d{6}))?Z)?$")


def micros_of_cli_text(text):
    """The tarnwick command's ISO 8601 text (expanded years included) as microseconds."""
    if text == "infinity":
        return 2**63 - 1
    if text == "-infinity":
        return -2**63
    m = ISO_OUT.match(text)
    if not m:
        raise ValueError(f"not the command's ISO 8601 form: {text!r}")
    us = days_from_civil(int(m[1]), int(m[2]), int(m[3])) * DAY
    if m[4]:
        us += ((int(m[4]) * 60 + int(m[5])) * 60 + int(m[6])) * 1_000_000 + int(m[7] or 0)
    return us


def shortest(d):
    """The shortest text that reads back as `d`, as the server writes reals into text (std::to_chars):
    the shorter of the fixed and the scientific form, the fixed one on a tie."""
    r = repr(d)
    if r in ("inf", "-inf", "nan"):
        return r
    sign, digits, exp = decimal.Decimal(r).as_tuple()
    digits = "".join(map(str, digits)).rstrip("0") or "0"
    exp10 = len("".join(map(str, decimal.Decimal(r).as_tuple().digits))) + exp - 1  # of the first digit
    neg = "-" if sign else ""
    mantissa = digits[0] + ("." + digits[1:] if len(digits) > 1 else "")
    scientific = f"{neg}{mantissa}e{'+' if exp10 >= 0 else '-'}{abs(exp10):02d}"
    if digits == "0":
        return neg + "0"
    point = exp10 + 1
    if point <= 0:
        fixed = neg + "0." + "0" * (-point) + digits
    elif point >= len(digits):
        fixed = neg + digits + "0" * (point - len(digits))
    else:
        fixed = neg + digits[:point] + "." + digits[point:]
    return fixed if len(fixed) <= len(scientific) else scientific


def canon(value):
    """A direct query's value as (kind, value)."""
    if value is None:
        return None
    if isinstance(value, bool):
        return ("bool", value)
    if isinstance(value, int):
        return ("int", value)
    if isinstance(value, float):
        return ("float", repr(value))
    if isinstance(value, decimal.Decimal):
        return ("decimal", value)
    if isinstance(value, (bytes, bytearray, memoryview)):
        return ("bytes", bytes(value))
    if isinstance(value, Stamp):
        return ("time", value.micros)
    return ("text", value)


class Stamp:
    """A date or timestamp from a direct query, in microseconds since 1970 UTC."""
    def __init__(self, micros):
        self.micros = micros


def canon_typed(type_code, value):
    """A value the server or the command delivered, by its field's type, as (kind, value)."""
    if value is None:
        return None
    if type_code == BOOLEAN:
        return ("bool", bool(value))
    if type_code in INT_TYPES:
        return ("int", int(value))
    if type_code in FLOAT_TYPES:
        if isinstance(value, str):
            value = {"NaN": "nan", "Infinity": "inf", "-Infinity": "-inf"}.get(value, value)
        return ("float", repr(float(value)))
    if type_code in TIME_TYPES:
        return ("time", value if isinstance(value, int) else micros_of_cli_text(value))
    if type_code in BINARY_TYPES:
        if isinstance(value, str):
            assert value.startswith("0x"), value
            return ("bytes", bytes.fromhex(value[2:]))
        return ("bytes", bytes(value))
    if type_code in DECIMAL_TYPES:
        return ("decimal", decimal.Decimal(value))
    return ("text", value)


# --- What each path is expected to deliver -------------------------------------

WIDE = 2**53


def sqlite_expectation(declared_kind, values):
    """The native SQLite path's rule (docs/recordset-format.md): the kind that holds every value of the column,
    and each value as that kind."""
    seen = {type(v) for v in values if v is not None}
    wide = any(isinstance(v, int) and abs(v) > WIDE for v in values)

    def as_text(v):
        return v if isinstance(v, str) else str(v) if isinstance(v, int) else shortest(v)

    def each(convert):
        return lambda v: None if v is None else canon(convert(v))

    if not seen:
        return lambda v: None
    if bytes in seen:
        return each(lambda v: v if isinstance(v, bytes) else as_text(v).encode())
    if str in seen:
        return each(as_text)
    if float in seen:
        return each(lambda v: decimal.Decimal(as_text(v))) if wide else each(float)
    if declared_kind == "bool":
        return each(lambda v: v != 0)
    return canon


def text_before_nul(v):
    return ("text", v[1].split("\x00")[0]) if v and v[0] == "text" else v


def fifteen_digits(v):
    return ("float", repr(float("%.15g" % float(v[1])))) if v and v[0] == "float" else v


def as_time_from_sqlite_text(v):
    return ("time", micros_of_database_text(v[1])) if v and v[0] == "text" else v


def number_in_fifteen_digits(v):
    return None if v is None else ("number", decimal.Decimal("%.15g" % float(v[1])))


def as_truth(v):
    return ("bool", v[1] != 0) if v and v[0] == "int" else v


# The field type of each kind of column on each path (ADO type codes), as
# docs/recordset-format.md lists them under "Types on each provider path".
# On the native SQLite path the values decide (the rule table there): the
# awkward DECIMAL column mixes integers and reals (adDouble), dates and
# timestamps are stored as text, the untyped column holds a blob.
TYPE_ORDER = ["sqlite", "postgresql", "odbc-sqlite", "odbc-postgresql", "odbc-mariadb"]
EXPECTED_TYPES = {
    "int":         [20, 20, 20, 20, 20],
    "float":       [5, 5, 5, 5, 5],
    "text":        [202, 202, 203, 203, 203],
    "binary":      [205, 205, 128, 205, 205],
    "date":        [202, 133, 133, 133, 133],
    "timestamp":   [202, 135, 135, 135, 135],
    "timestamptz": [202, 135, 135, 135, 135],
    "bool":        [11, 11, 11, 11, 16],
    "decimal":     [5, 131, 202, 131, 131],
    "uint64":      [None, None, None, None, 131],
    "mixed":       [205, None, None, None, None],
}


def expected_type(path, kind):
    return EXPECTED_TYPES[kind][TYPE_ORDER.index(path)]


# Every difference a driver makes between the database and what a path
# delivers: (path, table, column or "*", kind of the column or "*", the
# form both sides are compared in, why). Anything else that differs fails
# the test.
DIFFERENCES = [
    ("odbc-sqlite", "*", "*", "float", fifteen_digits,
     "sqlite3odbc converts reals through text with 15 significant digits"),
    ("odbc-sqlite", "*", "*", "text", text_before_nul, "sqlite3odbc ends text at its first NUL"),
    ("odbc-sqlite", "awkward", "d", "date", as_time_from_sqlite_text,
     "sqlite3odbc describes a DATE column as a date and parses its text"),
    ("odbc-sqlite", "awkward", "ts", "timestamp", as_time_from_sqlite_text,
     "sqlite3odbc describes a TIMESTAMP column as a timestamp and parses its text"),
    ("odbc-sqlite", "awkward", "tz", "timestamptz", as_time_from_sqlite_text,
     "sqlite3odbc describes a TIMESTAMP column as a timestamp and parses its text"),
    ("odbc-sqlite", "awkward", "num", "decimal", number_in_fifteen_digits,
     "sqlite3odbc describes DECIMAL as text and writes its reals with 15 significant digits"),
    ("odbc-sqlite", "awkward", "flag", "bool", as_truth,
     "sqlite3odbc describes BOOLEAN as a bit column, so any non-zero integer is True"),
]

# Columns a path cannot read as the database holds them at all, with why.
LEFT_OUT = [
    ("odbc-sqlite", "awkward", "mixed",
     "sqlite3odbc types a column by its declared type alone; the mixed column is read on the native path"),
]


def difference_for(path, table, column, kind):
    for p, t, c, k, change, _ in DIFFERENCES:
        if p == path and t in ("*", table) and c in ("*", column) and k in ("*", kind):
            return change
    return None


def left_out(path, table, column):
    return any(p == path and t == table and c == column for p, t, c, _ in LEFT_OUT)


# --- Databases -------------------------------------------------------------------

def env_file(path):
    env = {}
    with open(path) as f:
        for line in f:
            m = re.match(r"export (\w+)='(.*)'$", line.strip())
            if m:
                env[m[1]] = m[2]
    return env


def sqlite_value(kind, v):
    if v is None:
        return None
    if kind == "decimal":
        return float(v) if "." in v or "e" in v else int(v)
    return v


def load_sqlite(path, tables):
    con = sqlite3.connect(path)
    with con:
        for name, columns, rows in tables:
            con.execute(datasets.create_statement("sqlite", name, columns))
            marks = ",".join("?" * len(columns))
            con.executemany(f"INSERT INTO {name} VALUES ({marks})",
                            [tuple(sqlite_value(k, v) for (_, k), v in zip(columns, row)) for row in rows])
    con.close()


def pg_value(kind, v):
    if v is None:
        return None
    if kind == "timestamptz":
        return v + "+00"
    if kind == "bool":
        return bool(v)
    if kind == "binary":
        return psycopg2.Binary(v)
    return v


def pg_admin(env):
    return psycopg2.connect(host=env["TARNWICK_PG_SOCKET_DIR"], port=env["TARNWICK_PG_PORT"],
                            dbname=env["TARNWICK_PG_DATABASE"], user=env["TARNWICK_PG_ADMIN"])


def load_postgresql(env, tables):
    con = pg_admin(env)
    with con, con.cursor() as cur:
        for name, columns, rows in tables:
            cur.execute(f"DROP TABLE IF EXISTS {name}")
            cur.execute(datasets.create_statement("postgresql", name, columns))
            marks = ",".join(["%s"] * len(columns))
            cur.executemany(f"INSERT INTO {name} VALUES ({marks})",
                            [tuple(pg_value(k, v) for (_, k), v in zip(columns, row)) for row in rows])
            cur.execute(f"GRANT SELECT ON {name} TO {env['TARNWICK_PG_USER']}")
    con.close()


def mariadb_admin(env):
    return MySQLdb.connect(unix_socket=env["TARNWICK_MARIADB_SOCKET"], user=env["TARNWICK_MARIADB_ADMIN"],
                           database=env["TARNWICK_MARIADB_DATABASE"], charset="utf8mb4",
                           init_command="SET time_zone = '+00:00'",
                           conv={**MySQLdb.converters.conversions,
                                 MYSQL_TYPE.DATE: str, MYSQL_TYPE.DATETIME: str, MYSQL_TYPE.TIMESTAMP: str})


def load_mariadb(env, tables):
    con = mariadb_admin(env)
    cur = con.cursor()
    for name, columns, rows in tables:
        cur.execute(datasets.create_statement("mariadb", name, columns) + " CHARACTER SET utf8mb4 COLLATE utf8mb4_bin")
        marks = ",".join(["%s"] * len(columns))
        cur.executemany(f"INSERT INTO {name} VALUES ({marks})", rows)
    con.commit()
    con.close()


def direct_sqlite(path, table, column, where=None):
    con = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
    try:
        sql = f"SELECT id, {column} FROM {table}" + (f" WHERE {where}" if where else "")
        return dict(con.execute(sql).fetchall())
    finally:
        con.close()


def direct_postgresql(env, table, column):
    con = pg_admin(env)
    try:
        cur = con.cursor()
        # Dates and timestamps as their text: Python's datetime holds neither BC dates nor 'infinity'.
        for oid, name in ((1082, "DATE"), (1114, "TS"), (1184, "TSTZ")):
            psycopg2.extensions.register_type(
                psycopg2.extensions.new_type((oid,), name, lambda s, _: None if s is None else Stamp(
                    micros_of_database_text(s))), cur)
        cur.execute("SET TIME ZONE 'UTC'")
        cur.execute(f"SELECT id, {column} FROM {table}")
        return dict(cur.fetchall())
    finally:
        con.close()


def direct_mariadb(env, table, column):
    con = mariadb_admin(env)
    try:
        cur = con.cursor()
        cur.execute(f"SELECT id, {column} FROM {table}")
        rows = cur.fetchall()
        kind = cur.description[1][1]
        if kind in (MYSQL_TYPE.DATE, MYSQL_TYPE.DATETIME, MYSQL_TYPE.TIMESTAMP):
            return {i: None if v is None else Stamp(micros_of_database_text(v)) for i, v in rows}
        return dict(rows)
    finally:
        con.close()


# --- The run -------------------------------------------------------------------

class Run:
    def __init__(self):
        self.failures = []
        self.compared = 0
        self.lists = 0
        self.types = {}  # (path, table, column) -> the field type the server delivered

    def fail(self, what):
        self.failures.append(what)

    def compare(self, label, type_code, got_by_id, expected_by_id, wanted_type):
        """got_by_id: id -> (kind, value) delivered; expected_by_id: id -> (kind, value) or None."""
        self.lists += 1
        if type_code != wanted_type:
            self.fail(f"{label}: field type {type_code}, documented {wanted_type}")
        if set(got_by_id) != set(expected_by_id):
            self.fail(f"{label}: rows {sorted(set(got_by_id) ^ set(expected_by_id))[:10]} differ "
                      f"({len(got_by_id)} delivered, {len(expected_by_id)} held)")
            return
        for i, expected in expected_by_id.items():
            got = got_by_id[i]
            self.compared += 1
            if got != expected:
                self.fail(f"{label} (type {type_code}) id {i}: delivered {short(got)}, database holds {short(expected)}")


def short(v):
    text = repr(v)
    return text if len(text) < 160 else text[:150] + f"... ({len(text)} characters)"


def connection_strings(sqlite_path, pg, maria):
    return {
        "sqlite": f"Provider=SQLite;Data Source={sqlite_path}",
        "postgresql": (f"Provider=PostgreSQL;Host={pg['TARNWICK_PG_SOCKET_DIR']};Port={pg['TARNWICK_PG_PORT']};"
                       f"Database={pg['TARNWICK_PG_DATABASE']};User ID={pg['TARNWICK_PG_USER']};"
                       f"Password='{pg['TARNWICK_PG_PASSWORD']}'"),
        "odbc-sqlite": f"Driver=SQLite3;Database={sqlite_path}",
        "odbc-postgresql": (f"Driver={{PostgreSQL Unicode}};Servername={pg['TARNWICK_PG_SOCKET_DIR']};"
                            f"Port={pg['TARNWICK_PG_PORT']};Database={pg['TARNWICK_PG_DATABASE']};"
                            f"UID={pg['TARNWICK_PG_USER']};PWD={{{pg['TARNWICK_PG_PASSWORD']}}}"),
        "odbc-mariadb": (f"Driver={{MariaDB Unicode}};Socket={maria['TARNWICK_MARIADB_SOCKET']};"
                         f"Database={maria['TARNWICK_MARIADB_DATABASE']};UID={maria['TARNWICK_MARIADB_USER']};"
                         f"PWD={{{maria['TARNWICK_MARIADB_PASSWORD']}}}"),
    }


def expected_values(path, table, column, kind, direct):
    if DIALECT[path] == "sqlite" and path == "sqlite":
        convert = sqlite_expectation(kind, list(direct.values()))
        expected = {i: convert(v) for i, v in direct.items()}
    else:
        expected = {i: canon(v) for i, v in direct.items()}
    if kind == "uint64":  # kept as decimal digits (adNumeric): no int64 holds them all
        expected = {i: v and ("decimal", decimal.Decimal(v[1])) for i, v in expected.items()}
    change = difference_for(path, table, column, kind)
    if change:
        expected = {i: change(v) for i, v in expected.items()}
    return expected


def delivered_values(path, table, column, kind, got):
    change = difference_for(path, table, column, kind)
    return {i: change(v) for i, v in got.items()} if change else got


def list_name(table, column, where):
    """A name of its own for each list (lists are registered under their table or query)."""
    return f"(SELECT * FROM {table}) AS {table}_{column}" + ("_filtered" if where else "")


def delivered(rs):
    """The first field of a record set by id (the second field), as (kind, value)."""
    type_code = rs.description[0][1]
    ids = rs.column(1)
    if type_code in TIME_TYPES:  # the block's microseconds: Python's datetime holds years 1..9999 only
        view = rs.column_view(0)
        values = [None if v is None else view[r] for r, v in enumerate(rs.column(0))]
    else:
        values = rs.column(0)
    return type_code, {i: canon_typed(type_code, v) for i, v in zip(ids, values)}


def check(run, label, path, table, column, kind, where, type_code, got, oracle):
    run.compare(label, type_code, delivered_values(path, table, column, kind, got),
                expected_values(path, table, column, kind, oracle(table, column, where)), expected_type(path, kind))


def read_server(run, session, path, connect, lists, oracle):
    """Every list through the Python binding: one object, one load pass."""
    with session.CreateObject() as db:
        db.Init(0)
        for table, column, _, where in lists:
            db.AddComboList(connect, list_name(table, column, where), column, "id", where or "")
        for table, column, kind, where in lists:
            with db.ComboList(list_name(table, column, where)) as rs:
                type_code, got = delivered(rs)
            check(run, f"{path} {table}.{column}{' where ' + where if where else ''}", path, table, column, kind,
                  where, type_code, got, oracle)
            run.types.setdefault((path, table, column), type_code)


# The command's CSV is read for the awkward values (the ones whose text form
# matters) on these paths, whose field types between them cover every kind.
CSV_PATHS = ["sqlite", "postgresql", "odbc-mariadb"]


def tarnwick_get(run, cli, env, folder, connect, form, specs):
    out = subprocess.run([cli, "get", "-c", connect, "-f", form, "--null", "<NULL>"] + specs, env=env, cwd=folder,
                         capture_output=True, timeout=120)
    if out.returncode != 0:
        run.fail(f"tarnwick get -f {form} {specs[:2]}...: exit status {out.returncode}: {out.stderr[-300:]!r}")
        return None
    return out.stdout


def read_cli(run, cli, bus_address, path, connect, lists, oracle, folder):
    """Every list through one `tarnwick get -f json`, the awkward ones also through `-f csv`."""
    env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=bus_address)
    specs = [f"{list_name(t, c, w)}:{c},id" + (f":{w}" if w else "") for t, c, _, w in lists]
    out = tarnwick_get(run, cli, env, folder, connect, "json", specs)
    if out is not None:
        for (table, column, kind, where), listed in zip(lists, json.loads(out)["lists"]):
            type_code = listed["fields"][0]["type_code"]
            got = {int(r[1]): canon_typed(type_code, r[0]) for r in listed["rows"]}
            check(run, f"{path} json {table}.{column}", path, table, column, kind, where, type_code, got, oracle)
    if path not in CSV_PATHS:
        return
    for (table, column, kind, where), spec in zip(lists, specs):
        if table != "awkward":
            continue
        out = tarnwick_get(run, cli, env, folder, connect, "csv", [spec])
        if out is None:
            continue
        type_code = run.types.get((path, table, column))
        reader = csv.reader(io.StringIO(out.decode("utf-8"), newline=""))
        next(reader)
        got = {int(r[1]): None if r[0] == "<NULL>" else canon_typed(type_code, csv_value(type_code, r[0]))
               for r in reader}
        check(run, f"{path} csv {table}.{column}", path, table, column, kind, where, type_code, got, oracle)


def csv_value(type_code, text):
    if type_code == BOOLEAN:
        return {"true": True, "false": False}[text]
    return text


def database_env():
    """The environment for the database servers' scripts: without the sanitizer runtime that a sanitizer
    build preloads into this interpreter, which the servers were not built for."""
    return {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")}


def main():
    server = os.environ.get("TARNWICK_SERVER")
    cli = os.environ.get("TARNWICK_CLI")
    if not server or not cli:
        print("TARNWICK_SERVER and TARNWICK_CLI must name the built server and command", file=sys.stderr)
        return 2
    folder = tempfile.mkdtemp(prefix="tw-diff-")
    os.chmod(folder, 0o755)  # the PostgreSQL server may run as another user (root runs it as postgres)
    pg_dir, maria_dir, odbc_dir = (os.path.join(folder, d) for d in ("pg", "maria", "odbc"))
    bus = None
    started = []
    try:
        subprocess.run([os.path.join(SCRIPTS, "pg-test-cluster.sh"), "start", pg_dir], check=True, timeout=120,
                       stdout=subprocess.DEVNULL, env=database_env())
        started.append(("pg-test-cluster.sh", pg_dir))
        subprocess.run([os.path.join(SCRIPTS, "mariadb-test-server.sh"), "start", maria_dir], check=True,
                       timeout=120, stdout=subprocess.DEVNULL, env=database_env())
        started.append(("mariadb-test-server.sh", maria_dir))
        subprocess.run([os.path.join(SCRIPTS, "odbc-test-config.sh"), odbc_dir], check=True, timeout=30,
                       stdout=subprocess.DEVNULL, env=database_env())
        pg = env_file(os.path.join(pg_dir, "env.sh"))
        maria = env_file(os.path.join(maria_dir, "env.sh"))
        odbc = env_file(os.path.join(odbc_dir, "env.sh"))
        if "MariaDB Unicode" not in open(os.path.join(odbc_dir, "odbcinst.ini")).read():
            raise RuntimeError("MariaDB Connector/ODBC is not installed (odbc-mariadb)")
        os.environ.update(odbc)  # the bus, and the server it starts, take the ODBC configuration

        # A database path that is not ASCII: a driver that narrows text in the C locale would mangle it.
        sqlite_path = os.path.join(folder, "donn\u00e9es-\u00fc.db")
        load_sqlite(sqlite_path, datasets.tables("sqlite"))
        load_postgresql(pg, datasets.tables("postgresql"))
        load_mariadb(maria, datasets.tables("mariadb"))

        bus = PrivateBus(os.path.join(folder, "bus"), os.path.abspath(server))
        connect = connection_strings(sqlite_path, pg, maria)
        oracles = {
            "sqlite": lambda t, c, w: direct_sqlite(sqlite_path, t, c, w),
            "postgresql": lambda t, c, w: direct_postgresql(pg, t, c),
            "mariadb": lambda t, c, w: direct_mariadb(maria, t, c),
        }
        run = Run()
        # One server for the whole run: the object `keeper` keeps it from
        # ending between lists, so later paths run where earlier ones ran.
        session = tarnwick.Session.ConnectTo(bus.address)
        keeper = session.CreateObject()
        keeper.Init(0)
        server_pid = bus.server_pid()
        for path in PATHS:
            dialect = DIALECT[path]
            lists = [(t, c, k, None) for t, cols, _ in datasets.tables(dialect) for c, k in cols[1:]
                     if not left_out(path, t, c)]
            if dialect == "sqlite":
                # Characters beyond ASCII in a filter: the same rows whatever else the server did before.
                lists.append(("words", "word", "text", "word LIKE '%\u00e9%'"))
            read_server(run, session, path, connect[path], lists, oracles[dialect])
            read_cli(run, cli, bus.address, path, connect[path],
                     [entry for entry in lists if entry[3] is None], oracles[dialect], folder)

        filtered = [("words", "word", "text", "word LIKE '%\u00e9%'")]
        read_server(run, session, "odbc-sqlite", connect["odbc-sqlite"], filtered, oracles["sqlite"])
        if bus.server_pid() != server_pid:
            run.fail("the server did not stay the same process for the whole run")
        keeper.Release()
        session.Close()

        created = [n for n in os.listdir(folder) if n.endswith(".db") and n != os.path.basename(sqlite_path)]
        if created:
            run.fail(f"database files appeared: {created}")
        for path, table, column, why in LEFT_OUT:
            print(f"left out: {path} {table}.{column}: {why}")
        for path, table, column, kind, _, why in DIFFERENCES:
            print(f"expected difference: {path} {table}.{column} ({kind}): {why}")
        print(f"{run.lists} lists, {run.compared} values compared on {len(PATHS)} paths")
        if run.failures:
            print(f"{len(run.failures)} unexplained differences:")
            for f in run.failures[:200]:
                print("  " + f)
            return 1
        return 0
    finally:
        if bus:
            bus.stop()
        for script, directory in reversed(started):
            subprocess.run([os.path.join(SCRIPTS, script), "stop", directory], timeout=60, check=False,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=database_env())
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
