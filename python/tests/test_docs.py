"""Every ```python block of README.md and docs/*.md runs (doc_snippet.py)
against the real server on a private bus, in a folder holding the sample
database (tarnwick-demo --create-sample sample.db), and must end with
status 0. A block that is not meant to run starts with the line
`# not run: REASON`; few do. CTest runs this file under xvfb-run, for the
Tk examples."""

import glob
import os
import re
import subprocess
import sys

import pytest

from conftest import HERE, ROOT, demo_program

NOT_RUN = "# not run:"
BLOCK = re.compile(r"^```python\n(.*?)^```", re.S | re.M)


def blocks():
    found = []
    for path in [os.path.join(ROOT, "README.md")] + sorted(glob.glob(os.path.join(ROOT, "docs", "*.md"))):
        with open(path, encoding="utf-8") as f:
            text = f.read()
        for m in BLOCK.finditer(text):
            line = text.count("\n", 0, m.start()) + 1
            found.append(pytest.param(m.group(1), id="%s:%d" % (os.path.relpath(path, ROOT), line)))
    return found


BLOCKS = blocks()


def test_the_docs_have_python_examples_and_few_are_left_out():
    assert len(BLOCKS) >= 4
    left_out = [b for b in BLOCKS if b.values[0].startswith(NOT_RUN)]
    assert len(left_out) <= 2, [b.id for b in left_out]


@pytest.mark.parametrize("code", BLOCKS)
def test_example_runs(bus, tmp_path, code):
    if code.startswith(NOT_RUN):
        reason = code.splitlines()[0][len(NOT_RUN):].strip()
        assert reason, "a block left out says why"
        pytest.skip(reason)
    subprocess.run([demo_program(), "--create-sample", str(tmp_path / "sample.db")], check=True, timeout=60)
    script = tmp_path / "example.py"
    script.write_text(code)
    env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=bus.address)
    r = subprocess.run([sys.executable, os.path.join(HERE, "doc_snippet.py"), str(script)], cwd=str(tmp_path),
                       env=env, capture_output=True, text=True, timeout=180)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "Traceback" not in r.stderr, r.stderr
