"""Runs one Python example taken from the docs, as test_docs.py does:

    doc_snippet.py FILE

A GUI example ends in its toolkit's main loop, which would run for ever:
here Tk's mainloop() and GLib's MainLoop.run() return once every
tarnwick.models.ListModel the example made has filled at least once (or
after a minute). Then every such model must hold rows: an example that
shows a list must have shown it. Exits 1 with the reason otherwise.
"""

import runpy
import sys
import time

import tarnwick.models

LIMIT = 60
made = []
_init = tarnwick.models.ListModel.__init__


def _recording_init(self, *args, **kwargs):
    _init(self, *args, **kwargs)
    made.append(self)


tarnwick.models.ListModel.__init__ = _recording_init


def _filled():
    return bool(made) and all(m.fills for m in made)


def _patch_tk():
    import tkinter
    mainloop = tkinter.Misc.mainloop

    def bounded(self, n=0):
        end = time.monotonic() + LIMIT

        def check():
            if _filled() or time.monotonic() > end:
                self.quit()
            else:
                self.after(10, check)
        self.after(10, check)
        mainloop(self, n)
    tkinter.Misc.mainloop = bounded


def _patch_glib():
    from gi.repository import GLib
    run = GLib.MainLoop.run

    def bounded(self):
        end = time.monotonic() + LIMIT

        def check():
            if _filled() or time.monotonic() > end:
                self.quit()
                return GLib.SOURCE_REMOVE
            return GLib.SOURCE_CONTINUE
        GLib.timeout_add(10, check)
        run(self)
    GLib.MainLoop.run = bounded


def main(argv):
    _patch_tk()
    _patch_glib()
    runpy.run_path(argv[1], run_name="__main__")
    empty = [m.name for m in made if not m.rows]
    if empty:
        sys.stderr.write("lists never shown: %s\n" % ", ".join(empty))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
