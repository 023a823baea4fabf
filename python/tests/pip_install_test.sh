#!/usr/bin/env bash
# pip install of the package as a fresh clone gets it: the tree's files
# (tracked and new, nothing ignored, no build folder) copied to a temporary
# folder, installed with pip into a temporary virtual environment that sees
# the system's packages (setuptools, pybind11), without network. Then, from
# another folder, the installed package must import with the project's
# version, carry its type information, and pass mypy on a typed use.
#   pip_install_test.sh PYTHON SOURCE_DIR
set -euo pipefail
python=$1 src=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

mkdir "$tmp/tree"
if git -C "$src" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git -C "$src" ls-files -z --cached --others --exclude-standard |
    (cd "$src" && xargs -0 sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' sh) |
    (cd "$src" && tar --null -T - -cf -) | tar -xf - -C "$tmp/tree"
else
  cp -a "$src/." "$tmp/tree/"
  rm -rf "$tmp/tree"/build*
fi

"$python" -m venv --system-site-packages "$tmp/venv"
"$tmp/venv/bin/python" -m pip install -q --no-build-isolation --no-index --no-deps "$tmp/tree/python"

want=$(sed -nE 's/^project\(Tarnwick VERSION ([0-9.]+).*/\1/p' "$src/CMakeLists.txt")
cd "$tmp"
got=$("$tmp/venv/bin/python" -c 'import tarnwick; print(tarnwick.__version__)')
[ "$got" = "$want" ] || { echo "version $got, the project's is $want" >&2; exit 1; }
"$tmp/venv/bin/python" - "$tmp/venv" <<'PY'
import os, sys
import tarnwick, tarnwick._tarnwick as m
venv = os.path.realpath(sys.argv[1])
for f in (tarnwick.__file__, m.__file__):
    assert os.path.realpath(f).startswith(venv), f  # the installed copy, not the tree
folder = os.path.dirname(tarnwick.__file__)
for name in ("py.typed", "_tarnwick.pyi", "libtarnwick-client.so.1"):
    assert os.path.exists(os.path.join(folder, name)), name
PY
cat > "$tmp/typed_use.py" <<'PY'
from typing import Optional

import tarnwick
import tarnwick.asyncio
from tarnwick.models import ListModel

def names(db: tarnwick.ComboDB) -> list[str]:
    rs = db.ComboList("Articles")
    if rs is None:
        return []
    out: list[str] = [str(row[0]) for row in rs]
    view: memoryview = rs.column_view(1)
    return out + [str(len(view)), rs.fields[0].name]

def run() -> None:
    with tarnwick.Session.Connect(direct=False, cache_lists=True) as s, s.CreateObject() as db:
        db.OnReady(lambda: None)
        names(db)

def timed_out(e: tarnwick.AutomationError) -> bool:
    return e.number == tarnwick.errors.COMBO_LIST_TIMEOUT and e.source == tarnwick.errors.SOURCE_COMBO

def served(session: tarnwick.Session, db: tarnwick.ComboDB) -> list[str]:
    model = ListModel(db, "Articles", on_change=lambda m: print(m.rows))
    handle = tarnwick.asyncio.attach(session)
    session.OnDisconnected(handle.detach)
    position: Optional[int] = model.position_of(3)
    return model.texts() + [str(position), str(session.Connected()), str(handle.watched())]
PY
"$python" -m mypy --python-executable "$tmp/venv/bin/python" --strict --no-incremental --cache-dir=/dev/null \
  "$tmp/typed_use.py"
