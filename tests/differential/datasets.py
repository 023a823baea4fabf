"""Real data sets from Debian packages, and a table of awkward values, as
rows for SQLite, PostgreSQL and MariaDB.

  countries   ISO 3166-1 (iso-codes)      languages   ISO 639-3 (iso-codes)
  currencies  ISO 4217 (iso-codes)        zones       tzdata's zone1970.tab
  words       a sample of wamerican's word list (every WORD_STEP-th word,
              and every word that is not plain ASCII)
  awkward     extremes of every kind of value; a few rows only some
              databases can hold (NUL in text: not PostgreSQL; unsigned
              64-bit integers: MariaDB)

Nothing is downloaded: the files come with the packages iso-codes, tzdata
and wamerican. Each table is (name, columns, rows); a column is (name,
kind) with kind one of int, float, text, binary, date, timestamp,
timestamptz, bool, decimal, uint64, mixed. Dialect() gives each kind's
column type per database.
"""

import functools
import json
import random

ISO_CODES = "/usr/share/iso-codes/json"
ZONES = "/usr/share/zoneinfo/zone1970.tab"
WORDS = "/usr/share/dict/american-english"
WORD_STEP = 25

INT64_MAX = 2**63 - 1
INT64_MIN = -2**63


def _iso(name, key):
    with open(f"{ISO_CODES}/iso_{name}.json", encoding="utf-8") as f:
        return json.load(f)[key]


def countries():
    columns = [("id", "int"), ("alpha_2", "text"), ("alpha_3", "text"), ("numeric_code", "int"),
               ("name", "text"), ("official_name", "text"), ("flag", "text")]
    rows = [(i + 1, c["alpha_2"], c["alpha_3"], int(c["numeric"]), c["name"], c.get("official_name"), c.get("flag"))
            for i, c in enumerate(_iso("3166-1", "3166-1"))]
    return "countries", columns, rows


def currencies():
    columns = [("id", "int"), ("alpha_3", "text"), ("numeric_code", "int"), ("name", "text")]
    rows = [(i + 1, c["alpha_3"], int(c["numeric"]), c["name"]) for i, c in enumerate(_iso("4217", "4217"))]
    return "currencies", columns, rows


def languages():
    columns = [("id", "int"), ("alpha_3", "text"), ("name", "text"), ("scope", "text"), ("type", "text"),
               ("inverted_name", "text")]
    rows = [(i + 1, c["alpha_3"], c["name"], c["scope"], c["type"], c.get("inverted_name"))
            for i, c in enumerate(_iso("639-3", "639-3"))]
    return "languages", columns, rows


def zones():
    columns = [("id", "int"), ("country_codes", "text"), ("coordinates", "text"), ("zone", "text"),
               ("comment", "text")]
    rows = []
    with open(ZONES, encoding="utf-8") as f:
        for line in f:
            if line.startswith("#") or not line.strip():
                continue
            parts = line.rstrip("\n").split("\t")
            rows.append((len(rows) + 1, parts[0], parts[1], parts[2], parts[3] if len(parts) > 3 else None))
    return "zones", columns, rows


def words():
    columns = [("id", "int"), ("word", "text")]
    rows = []
    with open(WORDS, encoding="utf-8") as f:
        for n, line in enumerate(f):
            word = line.rstrip("\n")
            if n % WORD_STEP == 0 or not word.isascii():
                rows.append((len(rows) + 1, word))
    return "words", columns, rows


def awkward(dialect):
    """The awkward values as `dialect` ("sqlite", "postgresql", "mariadb") can hold them."""
    rnd = random.Random(27)
    mib_text = ("x\u20ac\U0001F600\u00e9" * (1 << 18))[: 1 << 18]  # about 1 MiB of UTF-8
    mib_blob = rnd.randbytes(1 << 20)
    texts = ["", "plain", "quote ' and \" and \\", "\U0001F600\U0001F1E9\U0001F1EA", "e\u0301 n\u0303",
             "\u05e9\u05dc\u05d5\u05dd \u05e2\u05dc\u05d9\u05db\u05dd", "tab\tnew\nline\r", "\U0001F600" * 200,
             "a\U0001F600" * 300, mib_text]
    if dialect != "postgresql":
        texts.append("nul\x00inside")
    ints = [0, 1, -1, INT64_MAX, INT64_MIN, 2**53 + 1, -(2**53) - 1]
    floats = [0.0, -0.0, 0.1, 1 / 3, 5e-324, 1.7976931348623157e308, -2.5e-300, 1e15 + 0.3, 123456.789]
    blobs = [b"", b"\x00\xff\x10", bytes(range(256)), mib_blob]
    dates = ["0001-01-01", "1970-01-01", "2024-02-29", "9999-12-31"]
    stamps = ["1970-01-01 00:00:01", "2024-02-29 12:34:56.789012", "0001-01-01 00:00:00",
              "9999-12-31 23:59:59.999999", "1969-12-31 23:59:59.5"]
    zoned = ["1970-01-01 00:00:01", "2038-01-19 03:14:07", "2024-02-29 12:34:56.5"]  # in UTC
    bools = [0, 1] if dialect == "postgresql" else [0, 1, 2, -1]
    decimals = ["0", "3.1415926535", "-1234567890123456789012345678.0123456789", "0.0000000001", "10", "19.99"]
    uint64 = [0, INT64_MAX, 2**63, 2**64 - 1]
    mixed = [10, 0.5, "abc", b"\x01\x02", 9.9e99, 2**62]

    columns = [("id", "int"), ("i64", "int"), ("f64", "float"), ("txt", "text"), ("bin", "binary"),
               ("d", "date"), ("ts", "timestamp"), ("tz", "timestamptz"), ("flag", "bool"), ("num", "decimal")]
    if dialect == "mariadb":
        columns.append(("u64", "uint64"))
    if dialect == "sqlite":
        columns.append(("mixed", "mixed"))
    values = {"i64": ints, "f64": floats, "txt": texts, "bin": blobs, "d": dates, "ts": stamps, "tz": zoned,
              "flag": bools, "num": decimals, "u64": uint64, "mixed": mixed}
    n = max(len(v) for v in values.values()) + 1  # the last row is all NULL
    rows = []
    for r in range(n):
        row = [r + 1]
        for name, _ in columns[1:]:
            column = values[name]
            row.append(column[r] if r < len(column) else None)
        rows.append(tuple(row))
    return "awkward", columns, rows


@functools.lru_cache(maxsize=None)
def tables(dialect):
    return [countries(), currencies(), languages(), zones(), words(), awkward(dialect)]


# Column types by kind and database. SQLite's DECIMAL and the untyped
# column have NUMERIC affinity and none: their values keep their own
# storage classes.
DIALECTS = {
    "sqlite": {"int": "INTEGER", "float": "REAL", "text": "TEXT", "binary": "BLOB", "date": "DATE",
               "timestamp": "TIMESTAMP", "timestamptz": "TIMESTAMP", "bool": "BOOLEAN", "decimal": "DECIMAL(38,10)",
               "mixed": ""},
    "postgresql": {"int": "BIGINT", "float": "DOUBLE PRECISION", "text": "TEXT", "binary": "BYTEA", "date": "DATE",
                   "timestamp": "TIMESTAMP", "timestamptz": "TIMESTAMPTZ", "bool": "BOOLEAN",
                   "decimal": "NUMERIC(38,10)"},
    "mariadb": {"int": "BIGINT", "float": "DOUBLE", "text": "LONGTEXT", "binary": "LONGBLOB", "date": "DATE",
                "timestamp": "DATETIME(6)", "timestamptz": "TIMESTAMP(6) NULL", "bool": "BOOLEAN",
                "decimal": "DECIMAL(38,10)", "uint64": "BIGINT UNSIGNED"},
}


def create_statement(dialect, name, columns):
    types = DIALECTS[dialect]
    body = ", ".join(f"{c} {types[k]}".rstrip() for c, k in columns)
    return f"CREATE TABLE {name} ({body})"
