"""A private D-Bus session bus for tests: a dbus-daemon of our own whose
service directory activates a given tarnwick-server. Nothing touches the
user's own session bus.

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

CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <servicedir>{services}</servicedir>
  <policy context="default">
    <!-- The policy of the standard session bus; without these rules the
         daemon withholds even the answer to Hello. -->
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


class PrivateBus:
    """Starts the daemon in `directory`; stop() ends it."""

    def __init__(self, directory, server):
        if not os.path.isabs(server) or any(c in server for c in "\n\r"):
            raise ValueError("the server must be an absolute path on one line")
        services = os.path.join(directory, "services")
        os.makedirs(services)
        self.socket = os.path.join(directory, "bus")
        self.address = "unix:path=" + self.socket
        with open(os.path.join(services, "Tarnwick.ADComboDB.service"), "w") as f:
            f.write("[D-BUS Service]\nName=Tarnwick.ADComboDB\nExec=%s\n" % server)
        config = os.path.join(directory, "bus.conf")
        with open(config, "w") as f:
            f.write(CONFIG.format(socket=self.socket, services=services))
        out = subprocess.run(["dbus-daemon", "--config-file=" + config, "--print-address=1", "--print-pid=1",
                              "--fork"], check=True, capture_output=True, text=True, timeout=30).stdout.split()
        self.pid = int(out[1])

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
