"""Mutation test of record sets read through the Python module.

Blocks arrive from another process, so Recordset.FromFile() (the C++
library's seal and block checks) must refuse any damaged one with
AutomationError, and any block it accepts must read back into Python
objects completely: every value of every field, with no other exception. The inputs
are the C++ fuzz target's seed corpus (tests/fuzz/corpus/record_block) and a
few thousand mutations of it made with a fixed seed: bit flips, byte
overwrites, interesting 64-bit values written over header and column fields,
truncation and growth.
"""

import datetime
import fcntl
import glob
import importlib.util
import itertools
import os
import random
import struct
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
if importlib.util.find_spec("tarnwick") is None:  # outside CTest: the newest build's package
    for found in sorted(glob.glob(os.path.join(ROOT, "build*", "python", "tarnwick", "_tarnwick*.so")),
                        key=os.path.getmtime)[-1:]:
        sys.path.insert(0, os.path.dirname(os.path.dirname(found)))

from tarnwick import Recordset  # noqa: E402
from tarnwick.errors import AutomationError  # noqa: E402

SEALS = fcntl.F_SEAL_SEAL | fcntl.F_SEAL_SHRINK | fcntl.F_SEAL_GROW | fcntl.F_SEAL_WRITE

CORPUS = os.path.join(ROOT, "tests", "fuzz", "corpus", "record_block")
CASES = int(os.environ.get("TARNWICK_READER_FUZZ_CASES", "4000"))
ROWS_READ = 64  # rows read per accepted block: enough to reach every region
VALUE_TYPES = (type(None), bool, int, float, str, bytes, datetime.datetime)
INTERESTING = (0, 1, 7, 8, 63, 64, 0x7FFFFFFF, 0xFFFFFFFF, 2**63 - 1, 2**63, 2**64 - 1)


def seeds():
    found = []
    for name in sorted(os.listdir(CORPUS)):
        with open(os.path.join(CORPUS, name), "rb") as f:
            found.append((name, f.read()))
    return found


def mutate(rng, data):
    buf = bytearray(data)
    for _ in range(rng.randint(1, 4)):
        kind = rng.randrange(5)
        if kind == 0 and buf:  # one bit
            i = rng.randrange(len(buf))
            buf[i] ^= 1 << rng.randrange(8)
        elif kind == 1 and buf:  # one byte
            buf[rng.randrange(len(buf))] = rng.randrange(256)
        elif kind == 2 and len(buf) >= 8:  # an interesting value over an aligned field
            at = rng.randrange(len(buf) // 8) * 8
            struct.pack_into("<Q", buf, at, rng.choice(INTERESTING))
        elif kind == 3 and buf:  # truncate, keeping the header's size claim
            del buf[rng.randrange(len(buf)):]
        else:  # grow
            buf.extend(bytes(rng.randrange(1, 64)))
        if len(buf) >= 16 and rng.random() < 0.5:
            # Keep total_size consistent half the time, so that mutations
            # reach the checks behind it.
            struct.pack_into("<Q", buf, 8, len(buf))
    return bytes(buf)


def read_everything(rs):
    """Reads every field, up to ROWS_READ rows and every column; returns the values read."""
    count = 0
    fields = rs.fields
    for field in fields:
        assert isinstance(field.name, str)
    for values in itertools.islice(rs, ROWS_READ):
        assert len(values) == len(fields)
        for v in values:
            assert isinstance(v, VALUE_TYPES), type(v)
        count += len(values)
    if len(rs) <= ROWS_READ:
        for i in range(len(fields)):
            assert len(rs.column(i)) == len(rs)
    return count


def outcome(data):
    """'refused' or 'read'; any other exception propagates and fails the test."""
    fd = os.memfd_create("block", os.MFD_ALLOW_SEALING)
    try:
        os.write(fd, data)
        fcntl.fcntl(fd, fcntl.F_ADD_SEALS, SEALS)
        try:
            rs = Recordset.FromFile(fd)
        except AutomationError as e:
            assert (e.source == "Tarnwick.Recordset" and "damaged" in e.description) or \
                (e.source == "Tarnwick.Bus" and not data), e
            return "refused"
    finally:
        os.close(fd)
    with rs:
        read_everything(rs)
    return "read"


@pytest.mark.parametrize("name,data", seeds(), ids=[n for n, _ in seeds()])
def test_seed_blocks_read_back(name, data):
    assert outcome(data) == "read"


def test_mutated_blocks_are_refused_or_read_completely():
    rng = random.Random(20261216)
    corpus = [d for _, d in seeds()]
    tally = {"refused": 0, "read": 0}
    for i in range(CASES):
        data = mutate(rng, rng.choice(corpus))
        try:
            tally[outcome(data)] += 1
        except AutomationError:
            raise
        except Exception as e:  # report the input that broke the reader
            pytest.fail("case %d (%s): %r on input %s" % (i, type(e).__name__, e, data.hex()))
    # Both ways must be exercised, or the mutations test nothing.
    assert tally["refused"] > 0 and tally["read"] > 0, tally
