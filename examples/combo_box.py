#!/usr/bin/python3
"""combo_box.py: fills a list the way a combo box does, with the Python
client. Each entry gets the display text and keeps the item data.

    combo_box.py CONNECTSTRING TABLE DISPLAY ITEMDATA [WHERE]

Uses the session bus, which starts tarnwick-server when none runs, or
without one the user's own server at its private socket. Pass
an absolute path for an SQLite file (the server runs in its own folder).
Needs the package installed (pip install ./python) or, in a built tree,
PYTHONPATH=build/python.
"""

import sys

import tarnwick


class ComboBox:
    """A stand-in for a toolkit's combo box: entries with text and item data."""

    def __init__(self):
        self.entries = []

    def add_item(self, text, item_data):
        self.entries.append((text, item_data))

    def show(self):
        for i, (text, data) in enumerate(self.entries):
            print("  [%d] %-24s item data %s" % (i, text, "NULL" if data is None else data))


def main(argv):
    if not 5 <= len(argv) <= 6:
        sys.stderr.write("usage: combo_box.py CONNECTSTRING TABLE DISPLAY ITEMDATA [WHERE]\n")
        return 2
    connect, table, display, item_data = argv[1:5]
    where = argv[5] if len(argv) == 6 else ""
    try:
        with tarnwick.Session.Connect() as session, session.CreateObject() as db:
            db.OnDataSourceReady(lambda name: print("event: DataSourceReady(%s)" % name))
            db.Init(0)
            db.AddComboList(connect, table, display, item_data, where)
            # ComboList loads the list if needed; the events arrive meanwhile.
            rs = db.ComboList(table)
            if rs is None:
                sys.stderr.write("no list named %s\n" % table)
                return 1
            box = ComboBox()
            with rs:
                for text, data in rs:
                    box.add_item("" if text is None else str(text), data)
            print("%s: %d entries" % (table, len(box.entries)))
            box.show()
        return 0
    except tarnwick.AutomationError as e:
        sys.stderr.write("error %s (%s): %s\n" % (e.hex_number, e.source, e.description))
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
