#!/bin/sh
# Starts a private D-Bus session daemon for tests and benchmarks: a Unix
# socket DIR/bus, nothing on the network, nothing shared with the user's own
# session bus. The one bus configuration of the tree: the C++ test-support
# library (tests/support/private_bus.cc) and the Python tests
# (python/tests/private_bus.py) both start their buses through this script.
#
#   private-bus.sh DIR [SERVER | --installed]
#
# With SERVER (an absolute path), DIR/services activates it as
# Tarnwick.ADComboDB; without it the bus is bare and activates nothing, so a
# test starts the server itself. With --installed the bus reads the
# system's /usr/share/dbus-1/services instead, where the packages put their
# activation file (tests/packaging/installed_system_test.sh). Prints the bus address and the daemon's pid,
# one per line; the daemon runs on in the background until it is sent
# SIGTERM. DIR must exist and belongs to the caller.
set -eu
[ $# -ge 1 ] && [ $# -le 2 ] || { echo "usage: private-bus.sh DIR [SERVER | --installed]" >&2; exit 2; }
dir=$1
server=${2:-}
services=$dir/services
mkdir -p "$dir/services"
if [ "$server" = --installed ]; then
  services=/usr/share/dbus-1/services
elif [ -n "$server" ]; then
  case $server in
    /*) ;;
    *) echo "private-bus.sh: SERVER must be an absolute path" >&2; exit 2 ;;
  esac
  printf '[D-BUS Service]\nName=Tarnwick.ADComboDB\nExec=%s\n' "$server" >"$dir/services/Tarnwick.ADComboDB.service"
fi
# The policy is that of the standard session bus; without these rules the
# daemon withholds even the answer to Hello.
cat >"$dir/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$dir/bus</listen>
  <auth>EXTERNAL</auth>
  <servicedir>$services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
exec dbus-daemon --config-file="$dir/bus.conf" --print-address=1 --print-pid=1 --fork
