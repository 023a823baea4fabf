#!/usr/bin/env bash
# The installed client library, used as another project would use it.
#   install_test.sh CMAKE BUILD_DIR SOURCE_DIR CXX [EXTRA_CXXFLAGS]
# Installs BUILD_DIR into a temporary prefix, builds examples/combo_box.cc
# against it twice (find_package(Tarnwick), then pkg-config), checks that
# each program loads the installed library and that no installed header
# reaches into sd-bus or the tree's internals, checks that the installed
# Python package imports from outside the tree and loads the installed
# library, then runs the example tests (python/tests/test_examples.py: a
# private bus, the server in TARNWICK_SERVER) with each program and the
# installed Python package.
set -euo pipefail
cmake=$1 build=$2 src=$3 cxx=$4 flags=${5:-}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix

"$cmake" --install "$build" --prefix "$prefix" >"$tmp/install.log"

if grep -rnE '#[[:space:]]*include[[:space:]]*[<"](systemd|platform|client|combo|server)/' "$prefix/include/tarnwick"; then
  echo "an installed header includes a private one" >&2
  exit 1
fi

"$cmake" -S "$src/examples/standalone" -B "$tmp/by-cmake" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$flags" >"$tmp/configure.log"
"$cmake" --build "$tmp/by-cmake" >"$tmp/build.log"

# The toolkit libraries, where they were built: their CMake components gave
# the small GTK 4 and Qt 6 programs above, and their pkg-config files build
# them too.
for toolkit in glib:gtk_minimal qt6:qt_minimal; do
  IFS=: read -r component program <<<"$toolkit"
  [ -n "$(find "$prefix" -name "Tarnwick${component^}Targets.cmake")" ] || continue
  [ -x "$tmp/by-cmake/$program" ] || { echo "find_package(Tarnwick COMPONENTS $component) built no $program" >&2; exit 1; }
done

pcdir=$(dirname "$(find "$prefix" -name tarnwick-client.pc)")
export PKG_CONFIG_PATH=$pcdir
libdir=$(pkg-config --variable=libdir tarnwick-client)
# shellcheck disable=SC2046,SC2086  # flag lists split on purpose
"$cxx" -std=c++20 $flags "$src/examples/combo_box.cc" -o "$tmp/combo_box_pc" \
  $(pkg-config --cflags --libs tarnwick-client) -Wl,-rpath,"$libdir"
if pkg-config --exists tarnwick-client-glib; then
  # shellcheck disable=SC2046,SC2086
  "$cxx" -std=c++20 $flags "$src/examples/gtk_minimal.cc" -o "$tmp/gtk_minimal_pc" \
    $(pkg-config --cflags --libs tarnwick-client-glib gtk4) -Wl,-rpath,"$libdir"
fi
if pkg-config --exists tarnwick-client-qt6; then
  # Qt's headers want position-independent code.
  # shellcheck disable=SC2046,SC2086
  "$cxx" -std=c++20 -fPIC $flags "$src/examples/qt_minimal.cc" -o "$tmp/qt_minimal_pc" \
    $(pkg-config --cflags --libs tarnwick-client-qt6 Qt6Widgets) -Wl,-rpath,"$libdir"
fi

site=$(find "$prefix" -path '*-packages/tarnwick/__init__.py' -printf '%h\n')
site=$(dirname "$site")
[ -d "$site" ] || { echo "no Python package installed under $prefix" >&2; exit 1; }
export PYTHONPATH=$site
(cd "$tmp" && /usr/bin/python3 -B -c 'import tarnwick, sys; assert tarnwick.__file__.startswith(sys.argv[1]), tarnwick.__file__' "$site")
module=$(find "$site/tarnwick" -name '_tarnwick*.so')
loaded=$(ldd "$module" | awk '/libtarnwick-client/ {print $3}')
if [ -z "$loaded" ] || [ "$(dirname "$(realpath "$loaded")")" != "$(realpath "$libdir")" ]; then
  echo "$module loads $loaded, not the installed library in $libdir" >&2
  exit 1
fi

for program in "$tmp/by-cmake/combo_box" "$tmp/combo_box_pc"; do
  loaded=$(ldd "$program" | awk '/libtarnwick-client/ {print $3}')
  if [ -z "$loaded" ] || [ "$(dirname "$(realpath "$loaded")")" != "$(realpath "$libdir")" ]; then
    echo "$program loads $loaded, not the installed library in $libdir" >&2
    exit 1
  fi
  TARNWICK_EXAMPLE_CPP=$program /usr/bin/python3 -B -m pytest -q -p no:cacheprovider "$src/python/tests/test_examples.py"
done
