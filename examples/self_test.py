"""The self-test of the Python example windows (examples/self_test.txt):
reports what the window does and obeys commands on standard input. The
window gives `toolkit`, which knows its widgets."""

import os
import sys
import time


def describe(value, selected=True):
    if not selected:
        return "none:"
    if value is None:
        return "null:"
    if isinstance(value, bool):
        return "boolean:%d" % value
    if isinstance(value, int):
        return "integer:%d" % value
    if isinstance(value, float):
        return "real:%.17g" % value
    return "text:%s" % value


def say(*fields):
    sys.stdout.write("\t".join(str(f) for f in fields) + "\n")
    sys.stdout.flush()


class SelfTest:
    """`toolkit` has models, refresh(), select(model, row), shown(model) ->
    (row, text), items(model) -> [(text, item data)] as the widget shows
    them, focus(model, then), matches(model), popup(model, then),
    quit(), watch_stdin(callback), every_10ms(callback)."""

    def __init__(self, toolkit):
        self.toolkit = toolkit
        self.buffer = b""
        self.last_tick = None
        self.longest = 0.0
        toolkit.watch_stdin(self.command)
        toolkit.every_10ms(self.tick)

    # ---- what the models report (the window connects these)

    def state(self, model):
        say("state", model.name, model.state, model.error)

    def filled(self, model):
        say("filled", model.name, len(model.rows), model.fills)

    def lost(self, model, item_data):
        say("lost", model.name, describe(item_data))

    def selected(self, model, row):
        ok = row is not None and 0 <= row < len(model.rows)
        say("selected", model.name, row if ok else -1, model.rows[row][0] if ok else "",
            describe(model.rows[row][1] if ok else None, ok))

    # ---- inside

    def tick(self):
        now = time.monotonic()
        if self.last_tick is not None:
            self.longest = max(self.longest, now - self.last_tick)
        self.last_tick = now

    def model(self, name):
        return next((m for m in self.toolkit.models if m.name == name), None)

    def command(self):
        data = os.read(0, 4096)
        if not data:
            self.toolkit.quit()
            return
        self.buffer += data
        while b"\n" in self.buffer:
            line, self.buffer = self.buffer.split(b"\n", 1)
            self.run(line.decode().split())

    def run(self, words):
        if not words:
            return
        verb, name = words[0], words[1] if len(words) > 1 else ""
        model = self.model(name)
        if verb == "refresh":
            self.toolkit.refresh()
        elif verb == "select" and model:
            self.toolkit.select(model, int(words[2]))
        elif verb == "show" and model:
            row, text = self.toolkit.shown(model)
            data = model.selected_item_data()
            say("shown", name, row, text, describe(data, model.selected_row() is not None), model.placeholder())
        elif verb == "dump" and model:
            for i, (text, data) in enumerate(self.toolkit.items(model)):
                say("item", name, i, text, describe(data))
            say("dumped", name)
        elif verb == "focus" and model:
            self.toolkit.focus(model, lambda: say("focused", name))
        elif verb == "matches" and model:
            say("matches", name, *self.toolkit.matches(model))
        elif verb == "popup" and model:
            self.toolkit.popup(model, lambda: say("popup", name))
        elif verb == "stall":
            self.tick()
            say("stall", int(self.longest * 1000))
            self.longest = 0.0
        elif verb == "quit":
            self.toolkit.quit()
