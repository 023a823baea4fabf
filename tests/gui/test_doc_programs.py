"""The C++ in docs/gui-main-loop.md is compiled: each ```cpp block there is
a whole program of examples/ (its first line names the file), equal to the
file byte for byte, and the build compiles that file (CTest passes the
built ones in TARNWICK_BUILT_DOC_PROGRAMS, separated by ';')."""

import os
import re

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
DOC = os.path.join(ROOT, "docs", "gui-main-loop.md")


def cpp_blocks():
    with open(DOC, encoding="utf-8") as f:
        return re.findall(r"^```cpp\n(.*?)^```$", f.read(), flags=re.S | re.M)


def test_every_cpp_block_is_a_built_example_word_for_word():
    built = [b for b in os.environ.get("TARNWICK_BUILT_DOC_PROGRAMS", "").split(";") if b]
    blocks = cpp_blocks()
    named = []
    for block in blocks:
        first = block.split("\n", 1)[0]
        m = re.match(r"// (examples/[\w.]+\.cc):", first)
        assert m, "a C++ block that names no example program: %r" % first
        with open(os.path.join(ROOT, m.group(1)), encoding="utf-8") as f:
            assert block == f.read(), "%s differs from its copy in the guide" % m.group(1)
        named.append(os.path.basename(m.group(1)))
    # Both toolkits are shown, and what is shown is what the build compiled.
    assert sorted(named) == ["gtk_minimal.cc", "qt_minimal.cc"]
    assert sorted(built) == sorted(named), "built %s, the guide shows %s" % (built, named)
