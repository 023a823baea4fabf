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
  <!-- The limits of the standard session bus (its session.conf), not the
       daemon's built-in ones, which are a system bus's: with those the
       daemon stops reading a connection that has 64 descriptors queued. -->
  <limit name="max_incoming_bytes">1000000000</limit>
  <limit name="max_incoming_unix_fds">250000000</limit>
  <limit name="max_outgoing_bytes">1000000000</limit>
  <limit name="max_outgoing_unix_fds">250000000</limit>
  <limit name="max_message_size">1000000000</limit>
  <limit name="service_start_timeout">120000</limit>
  <limit name="auth_timeout">240000</limit>
  <limit name="pending_fd_timeout">150000</limit>
  <limit name="max_completed_connections">100000</limit>
  <limit name="max_incomplete_connections">10000</limit>
  <limit name="max_connections_per_user">100000</limit>
  <limit name="max_pending_service_starts">10000</limit>
  <limit name="max_names_per_connection">50000</limit>
  <limit name="max_match_rules_per_connection">50000</limit>
  <limit name="max_replies_per_connection">50000</limit>
</busconfig>
CONF
exec dbus-daemon --config-file="$dir/bus.conf" --print-address=1 --print-pid=1 --fork
