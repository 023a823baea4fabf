#!/usr/bin/env bash
# The bash completion of tarnwick, sourced into a plain bash (no
# bash-completion package loaded), completes words as a user types them;
# and it knows every command and option that `tarnwick --help` names, so
# a new option without completion fails here.
#   bash_completion_test.sh TARNWICK COMPLETION_FILE
set -uo pipefail
program=$1 completion=$2
failures=0

# complete LINE: what Tab offers after LINE, sorted, on one line. LINE is
# given split the way bash splits it for completion (COMP_WORDBREAKS makes
# "--format=json" three words: "--format" "=" "json"); the last word,
# possibly empty, is the one being completed.
complete_line() {
  bash --norc --noprofile -c '
    source "$1" || exit 1
    complete -p tarnwick | grep -q -- "-F _tarnwick tarnwick$" || { echo "not registered"; exit 1; }
    read -r -a COMP_WORDS <<<"$2"
    [[ $2 == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    cd "$3" && _tarnwick
    printf "%s\n" "${COMPREPLY[@]}" | sort | paste -sd " "' sh "$completion" "$1" "$files"
}
expect() {  # LINE EXPECTED
  local got
  got=$(complete_line "$1")
  if [ "$got" != "$2" ]; then
    echo "FAIL: '$1<Tab>' offers '$got', expected '$2'" >&2
    failures=$((failures + 1))
  fi
}

files=$(mktemp -d)
trap 'rm -rf "$files"' EXIT
mkdir "$files/conf.d" && touch "$files/connect.txt"

# Commands only before the command word; nothing guessed for lists or for
# values of the user's own; formats after -f however it is spelled.
expect "tarnwick " "describe get help refresh sample status watch"
expect "tarnwick re" "refresh"
expect "tarnwick -q -t 5 w" "watch"
expect "tarnwick --format = json g" "get"
expect "tarnwick get " ""
expect "tarnwick get Units:Label,Code " ""
expect "tarnwick -c " ""
expect "tarnwick get -f " "csv json table tsv"
expect "tarnwick get --format " "csv json table tsv"
expect "tarnwick get --format = j" "json"
expect "tarnwick get -f t" "table tsv"
expect "tarnwick get --conn" "--connect --connect-file"
expect "tarnwick get --connect-file con" "conf.d connect.txt"
expect "tarnwick describe --dir " "conf.d"
expect "tarnwick -- " "describe get help refresh sample status watch"

# Every command of the help's synopsis and every option it describes.
help=$("$program" --help) || { echo "FAIL: $program --help" >&2; exit 1; }
offered_commands=" $(complete_line "tarnwick ") "
offered_options=" $(complete_line "tarnwick get -") "
commands=$(printf '%s\n' "$help" | sed -n '/^SYNOPSIS/,/^[A-Z]/s/^ *tarnwick \([a-z][a-z]*\).*/\1/p' | sort -u)
options=$(printf '%s\n' "$help" | grep -E '^ +-' | grep -oE '(^|[ ,])--?[a-zA-Z][a-zA-Z-]*' | tr -d ' ,' | sort -u)
[ -n "$commands" ] && [ -n "$options" ] || { echo "FAIL: found no commands or options in the help" >&2; exit 1; }
for c in $commands; do
  [[ $offered_commands == *" $c "* ]] || { echo "FAIL: command $c is not completed" >&2; failures=$((failures + 1)); }
done
for o in $options; do
  [[ $offered_options == *" $o "* ]] || { echo "FAIL: option $o is not completed" >&2; failures=$((failures + 1)); }
done
echo "$(wc -w <<<"$commands") commands, $(wc -w <<<"$options") options of the help checked"
((failures == 0))
