#!/bin/sh
# man-from-help.sh PROGRAM NAME SOURCE OUTPUT
# Writes the man page NAME(1) of PROGRAM to OUTPUT from `PROGRAM --help`, so
# that the page and the help cannot say different things. The help is laid
# out like a man page: headings in capitals at the margin, text indented by
# four spaces. NAME's line becomes the whatis entry; every other section is
# kept as written (no filling), so tables and examples stay aligned.
# The date is SOURCE_DATE_EPOCH's when it is set (reproducible packages).
set -eu
program=$1 name=$2 source=$3 output=$4
date=$(date -u -d "@${SOURCE_DATE_EPOCH:-$(date +%s)}" +%Y-%m-%d)
help=$("$program" --help)
[ -n "$help" ] || { echo "$program --help printed nothing" >&2; exit 1; }
printf '%s\n' "$help" | awk -v name="$name" -v date="$date" -v source="$source" '
  function esc(s) {
    gsub(/\\/, "\\e", s)
    gsub(/-/, "\\-", s)
    if (s ~ /^[.\047]/) s = "\\&" s
    return s
  }
  function flush_blank() { if (blank && nofill) print ".sp"; blank = 0 }
  BEGIN { printf ".TH %s 1 \"%s\" \"%s\" \"User Commands\"\n", toupper(name), date, source }
  /^[A-Z][A-Z ]*[A-Z]$/ {
    if (nofill) print ".fi"
    nofill = 0; blank = 0; section = $0; seen[$0] = 1
    print ".SH " $0
    next
  }
  { sub(/^    /, "") }
  section == "" { next }
  /^[[:space:]]*$/ { blank = 1; next }
  section == "NAME" { print esc($0); next }
  !nofill { print ".nf"; nofill = 1; blank = 0 }
  { flush_blank(); print esc($0) }
  END {
    if (nofill) print ".fi"
    if (!seen["NAME"]) { print "no NAME section in the help of " name > "/dev/stderr"; exit 1 }
  }
' > "$output.tmp"
mv "$output.tmp" "$output"
