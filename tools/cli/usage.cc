/*
 * Holds the command's fixed texts: the short usage, the hint on registering the server and the
 * full manual. The functions return views of string literals, which live as long as the program,
 * so callers may keep them without copying and nothing is allocated. The texts describe behaviour
 * implemented elsewhere, so a change to a command, an option or an exit status has to be carried
 * over by hand.
 */
#include "tools/cli/usage.h"

namespace tarnwick::cli {

// The adjacent literals are joined into one string, so each line needs its own "\n"; without it
// two lines would run together. The seven leading spaces match the width of "Usage: " and put the
// command names under each other. The forms repeat the SYNOPSIS of UsageText in brief, with get,
// refresh and watch folded into one line, so an added command belongs in both places. The last
// line points to the full text for what is left out, such as the options of each command.
std::string_view ShortUsage() {
  return "Usage: tarnwick get|refresh|watch [CONNECTION] [OPTIONS] LIST...\n"
         "       tarnwick status [-a ADDRESS] [-f table|json]\n"
         "       tarnwick describe [--dir DIR]\n"
         "       tarnwick sample FILE\n"
         "Try 'tarnwick --help' for more information.\n";
}

// RunStatus prints this on standard error right after the prefix "tarnwick: ", which is why it
// starts in the middle of a line, with a lowercase name, and brings its own final newline. It is
// shown when a bus was used but cannot start the server by name. That can be so while a server
// started by hand is running, so the wording speaks of registration and does not claim that
// nothing runs. A text with a prefix or leading newline of its own would break that line.
std::string_view RegisterHint() {
  return "tarnwick-server is not registered on this bus: register it for this user with\n"
         "'tarnwick-server --regserver', or install the tarnwick-server package.\n";
}

// A raw string literal, so quotes and backslashes reach the reader as typed: the "\t" in the tsv
// description prints as a backslash and a t, and the shell examples keep their line continuations.
// The literal ends at the first closing parenthesis directly followed by a double quote, so the
// text must not contain that pair. Line breaks and indentation are output too, which is why NAME
// follows the opening parenthesis without a newline. The results given for status, 0, 3 and 4,
// describe the three outcomes RunStatus returns and have to change together with it.
std::string_view UsageText() {
  return R"(NAME
    tarnwick - fetch, refresh and watch lookup lists through tarnwick-server

SYNOPSIS
    tarnwick get      [CONNECTION] [OPTIONS] LIST...
    tarnwick refresh  [CONNECTION] [-n NAME] [OPTIONS] LIST...
    tarnwick watch    [CONNECTION] [OPTIONS] LIST...
    tarnwick status   [-a ADDRESS] [-f table|json]
    tarnwick describe [--dir DIR]
    tarnwick sample   FILE
    tarnwick --help | --version

DESCRIPTION
    tarnwick talks to tarnwick-server, the lookup-list cache, over the
    D-Bus session bus; the bus starts the server when none is running.
    Where no session bus can be reached (a container, an SSH login, CI),
    it connects to the user's own server at a private socket instead,
    $XDG_RUNTIME_DIR/tarnwick/socket (else ${TMPDIR:-/tmp}/tarnwick.UID/
    socket), and starts tarnwick-server there when none answers; the
    server ends when idle, as under the bus. The folder must belong to the
    user with mode 0700; anything else is refused. Each run creates its
    own ADComboDB object, registers the LISTs on it with AddComboList,
    and releases it at the end.

    get       Registers the lists, waits until they have loaded and prints
              each one, in the order given.
    refresh   Like get, then reloads the list NAME (-n), or every list, with
              Refresh, waits for the reload and prints the lists again.
    watch     Registers the lists and keeps the object, printing the
              DataSourceReady and Ready events to standard output as they
              arrive. Keys: r refreshes every list (so does Enter on an
              empty line; "r" then Enter refreshes once), p prints the
              lists, q quits. SIGHUP and SIGUSR1 refresh every list;
              SIGINT (Ctrl-C) and SIGTERM quit. With -f json every event
              and every list printed is one JSON object on a line of its
              own, and nothing else goes to standard output.
    status    Tells whether the server is registered (which activation
              file, which executable) and whether one runs (its pid,
              version, transport -- the bus, its direct socket, or the
              user's socket without a bus -- and how many objects live in
              it). It never starts a server. Exit status 0 when one runs,
              3 when none does, 4 when one runs but does not answer
              within --timeout ("not answering": stopped or stuck).
    describe  Prints the type library that tarnwick-server --regserver
              installed: the interfaces, their members and DISPIDs.
    sample    Creates FILE, a new SQLite file holding the sample lists
              (tables Articles, Countries and Units) that the examples
              here use; an existing FILE is left alone (status 1).

LISTS
    NAME:DISPLAY,ITEMDATA[:WHERE]

    NAME is the table (or query) to read, DISPLAY the column shown in the
    combo box, ITEMDATA the column kept with each entry, and WHERE an
    optional filter in the database's own SQL, given to it as written:
        Articles:Name,ID
        Articles:Name,ID:'Active=1'
        Orders:Number,ID:Placed >= '2024-01-01 00:00:00'
    NAME ends at the first ':', the columns at the second; the filter may
    contain ':' itself. Quote the whole argument for the shell. Every part
    must be UTF-8.

    NAME goes into the query as written (SELECT DISPLAY,ITEMDATA FROM
    NAME [WHERE ...]), so it must be a plain table name (letters, digits,
    '_' and '$', not starting with a digit; schema.table), a name quoted
    the database's way ('"Order Lines":Name,ID', [x], `x`), or a query in
    parentheses. A bare SELECT or WITH query is put in parentheses for
    you, and that is the list's name in events and output:
        'SELECT Code AS c, Label AS l FROM Units:l,c'
    Anything else (a name starting with '-', with spaces) is refused with
    status 2.

CONNECTION
    -c, --connect STRING
        The connection string of every list, e.g.
        'Provider=SQLite;Data Source=demo.db'. A relative SQLite file is
        taken from the current folder (the server runs elsewhere). Note
        that other users can see command lines (ps): keep passwords out
        of this option.
    --connect-file FILE
        Reads the connection string from the first line of FILE ('-' for
        standard input). Use this, or TARNWICK_CONNECT, when it holds a
        password.
    Without either, the environment variable TARNWICK_CONNECT is used.
    tarnwick never prints the connection string.

OPTIONS
    -f, --format table|csv|tsv|json
        How lists are printed (default: table).
          table  aligned columns for reading, NULL shown as NULL, then the
                 row count.
          csv    RFC 4180: a header record, CRLF line ends, fields quoted
                 when needed; NULL is an empty unquoted field, the empty
                 string is "".
          tsv    a header line, then one line per row; tab, newline,
                 carriage return and backslash written as \t \n \r \\;
                 NULL is \N.
          json   {"lists":[{"name","fields","rows"}]} with typed values:
                 numbers, true/false, null, dates as YYYY-MM-DD,
                 timestamps as YYYY-MM-DDTHH:MM:SS[.ffffff]Z (UTC),
                 binary as 0x-prefixed hex, all as in the other
                 formats. Integers outside
                 -(2^53-1)..2^53-1, which many JSON readers cannot hold
                 exactly, are written as strings of decimal digits.
        csv and tsv hold one table, so they take one LIST; status prints
        table (text) or json (one object on one line). Tables are
        aligned by display width in the locale's character set (LC_ALL,
        LC_CTYPE, LANG), so wide (CJK) characters and combining marks line
        up; control characters and invalid UTF-8 show as U+FFFD.
    --null TEXT
        Shows NULL as TEXT in table, csv and tsv output.
    -e, --events
        Prints each DataSourceReady and Ready event with its time (UTC,
        ISO 8601) on standard error as it arrives (watch always prints
        them, on standard output).
    -q, --quiet
        No progress line. While lists load and standard error is a
        terminal, a line there shows how many of them have loaded.
    -t, --timeout SECONDS
        The most the command may take in all, starting the server and
        every retry included (default: 60); watch gives it to its start
        and then to each call. ComboList itself gives up after about ten
        seconds when a list cannot be loaded.
    -n, --name NAME
        refresh: reload only the list NAME.
    -a, --address ADDRESS
        Uses the bus at ADDRESS (e.g. unix:path=/run/tarnwick/bus) instead
        of the session bus.
    --dir DIR
        describe: read the type library from DIR instead of searching
        $XDG_DATA_HOME and $XDG_DATA_DIRS for dbus-1/interfaces.
    -h, --help
        Prints this text.
    --version
        Prints the version.
    Short options combine (-eq) and take their value attached or apart
    (-fjson, -f json); long ones as --format=json or --format json, or
    abbreviated while unambiguous. Options may come before or after the
    command and the lists; -- ends the options (for a list whose name
    starts with '-').

EXIT STATUS
    0   Success; for status: a server runs.
    1   The server or a database reported an error; it is printed as
        "tarnwick: error NUMBER (SOURCE): DESCRIPTION", NUMBER in hex.
        Also: standard output could not be written (a full disk,
        > /dev/full), or sample's FILE exists.
    2   The command line is wrong (also: no arguments at all).
    3   The bus or the server cannot be reached (without a bus: the
        user's server could not be started; the message says why and
        what to do), the server is not registered (the message says how
        to register it), or no type library is registered or found
        (describe, describe --dir); for status: no server runs.
    4   Timed out: the server gave up waiting for a list (0x80041388),
        did not answer within --timeout, or a refresh did not finish
        within --timeout; for status: a server runs but is not
        answering.

ENVIRONMENT
    TARNWICK_CONNECT           connection string when -c is not given
    DBUS_SESSION_BUS_ADDRESS   the session bus
    TARNWICK_ROUTE             bus: the session bus only; socket: the
                               user's socket only; any (or unset): the
                               bus, else the user's socket
    TARNWICK_SERVER            the tarnwick-server to start where no bus
                               exists (default: the one the registration
                               names, else /usr/bin/tarnwick-server)
    XDG_RUNTIME_DIR, TMPDIR    where the user's socket is
    XDG_DATA_HOME, XDG_DATA_DIRS
                               where describe looks for the type library
                               and status for the activation file
    LC_ALL, LC_CTYPE, LANG     the character set tables are aligned in
                               (C.UTF-8 when it is not UTF-8)

EXAMPLES
    tarnwick sample demo.db
    tarnwick get -c 'Provider=SQLite;Data Source=demo.db' \
        Articles:Name,ID:'Active=1' Units:Label,Code
    tarnwick get --events -f json -c "$DB" Countries:Name,Code
    TARNWICK_CONNECT='Provider=SQLite;Data Source=demo.db' \
        tarnwick get -f csv Articles:Name,ID > articles.csv
    tarnwick refresh -c "$DB" -n Units Articles:Name,ID Units:Label,Code
    tarnwick watch -c "$DB" Articles:Name,ID
    tarnwick watch -fjson -c "$DB" Articles:Name,ID | jq -c .event
    tarnwick status
    tarnwick describe

SEE ALSO
    tarnwick-server(1), dbus-run-session(1)
)";
}

}  // namespace tarnwick::cli
