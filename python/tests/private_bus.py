"""A private D-Bus session bus for tests: a dbus-daemon of our own whose
service directory activates a given tarnwick-server. Nothing touches the
user's own session bus. The bus is started by scripts/private-bus.sh, the
same script the C++ tests and benchmarks use (tests/support/private_bus.cc),
so there is one bus configuration.

As a program, it runs one command on such a bus and passes on its status:

    private_bus.py SERVER COMMAND [ARG...]

with DBUS_SESSION_BUS_ADDRESS set for the command; the bus (and with it
every server it started) ends afterwards.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time

SCRIPT = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                      "scripts", "private-bus.sh")


class PrivateBus:
    """Starts the daemon in `directory`; stop() ends it."""

    def __init__(self, directory, server):
        if not os.path.isabs(server) or any(c in server for c in "\n\r"):
            raise ValueError("the server must be an absolute path on one line")
        out = subprocess.run([SCRIPT, directory, server], check=True, capture_output=True, text=True,
                             timeout=30).stdout.split()
        self.address = out[0]
        self.pid = int(out[1])

    def server_pid(self):
        """The pid owning Tarnwick.ADComboDB, or None when no server runs."""
        from jeepney import DBusAddress, MessageType, new_method_call
        from jeepney.io.blocking import open_dbus_connection
        daemon = DBusAddress("/org/freedesktop/DBus", "org.freedesktop.DBus", "org.freedesktop.DBus")
        with open_dbus_connection(self.address) as conn:
            reply = conn.send_and_get_reply(
                new_method_call(daemon, "GetConnectionUnixProcessID", "s", ("Tarnwick.ADComboDB",)), timeout=10)
        return reply.body[0] if reply.header.message_type == MessageType.method_return else None

    def kill_server(self):
        """Ends the running server with SIGKILL and waits (bounded) until it
        has gone; returns its pid."""
        pid = self.server_pid()
        if pid is None:
            raise RuntimeError("no server runs")
        os.kill(pid, 9)
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            try:
                os.kill(pid, 0)
            except ProcessLookupError:
                return pid
            time.sleep(0.05)
        raise RuntimeError("the server %d did not end" % pid)

    def stop(self):
        try:
            os.kill(self.pid, 15)
        except ProcessLookupError:
            pass


def main(argv):
    if len(argv) < 3:
        sys.stderr.write("usage: private_bus.py SERVER COMMAND [ARG...]\n")
        return 2
    directory = tempfile.mkdtemp(prefix="tarnwick-bus-")
    try:
        bus = PrivateBus(directory, os.path.abspath(argv[1]))
        try:
            env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=bus.address)
            return subprocess.run(argv[2:], env=env, timeout=600).returncode
        finally:
            bus.stop()
    finally:
        shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
