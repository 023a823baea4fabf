#!/usr/bin/env bash
# A man page made from --help says what --help says: the page as man shows
# it, line by line, is the program's help (indentation and blank lines
# aside, which the page lays out its own way), between man's header and
# footer lines. Fails if the page is stale, if a line was lost or garbled
# by the roff escaping (backslashes, leading dots, hyphens).
#   man_page_test.sh PROGRAM PAGE
set -euo pipefail
program=$1 page=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
normalize() { sed -e 's/^[[:space:]]*//' -e 's/[[:space:]]*$//' | grep -v '^$' || true; }

"$program" --help | normalize >"$tmp/help"
[ -s "$tmp/help" ] || { echo "$program --help printed nothing" >&2; exit 1; }
# Wide enough that man breaks no line of the help; groff's warnings fail.
MANWIDTH=250 man --warnings -E UTF-8 -l "$page" 2>"$tmp/warnings" | col -bx | normalize | sed '1d;$d' |
  sed 's/‐/-/g; s/−/-/g' >"$tmp/page"
if [ -s "$tmp/warnings" ]; then
  cat "$tmp/warnings" >&2
  exit 1
fi
if ! diff -u "$tmp/help" "$tmp/page"; then
  echo "the man page $page does not say what $program --help says" >&2
  exit 1
fi
# The whatis entry, for man -k and apropos.
name=$(basename "$page" .1)
lexgrog "$page" | grep -q "\"$name - " || { echo "$page: no whatis entry for $name" >&2; exit 1; }
