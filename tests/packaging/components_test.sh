#!/usr/bin/env bash
# The install components the Debian packages are cut from (debian/rules):
# each installs what its package must hold and nothing of another's, and
# nothing is installed outside a component.
#   components_test.sh CMAKE BUILD_DIR
set -euo pipefail
cmake=$1 build=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0

install_component() {  # COMPONENT: installs it into $tmp/COMPONENT, lists its files
  DESTDIR="$tmp/$1" "$cmake" --install "$build" --prefix /usr --component "$1" >/dev/null
  if [ -d "$tmp/$1" ]; then (cd "$tmp/$1" && find . ! -type d | sed 's|^\.||' | sort); fi
}
expect_files() {  # COMPONENT REGEX...: each regex matches a file, every file matches one
  local component=$1 listing file pattern matched
  shift
  listing=$(install_component "$component")
  for pattern in "$@"; do
    grep -qE "^$pattern\$" <<<"$listing" ||
      { echo "FAIL: component $component installs no $pattern" >&2; failures=$((failures + 1)); }
  done
  while read -r file; do
    [ -n "$file" ] || continue
    matched=false
    for pattern in "$@"; do [[ $file =~ ^$pattern$ ]] && matched=true; done
    $matched || { echo "FAIL: component $component installs $file, which is not its" >&2; failures=$((failures + 1)); }
  done <<<"$listing"
}

lib='/usr/lib(/[a-z0-9_]+-linux-[a-z0-9_]+)?'
expect_files server /usr/bin/tarnwick-server /usr/libexec/tarnwick/tarnwick-loader /usr/share/man/man1/tarnwick-server\\.1 \
  /usr/lib/systemd/user/tarnwick-server\\.service /usr/share/dbus-1/services/Tarnwick\\.ADComboDB\\.service \
  '/usr/share/dbus-1/interfaces/Tarnwick\.[A-Za-z_]+\.xml'
expect_files cli /usr/bin/tarnwick /usr/share/man/man1/tarnwick\\.1 /usr/share/bash-completion/completions/tarnwick
expect_files runtime "$lib/libtarnwick-client\\.so\\.1" "$lib/libtarnwick-client\\.so\\.[0-9]+\\.[0-9]+\\.[0-9]+"
expect_files development "$lib/libtarnwick-client\\.so" "$lib/pkgconfig/tarnwick-client\\.pc" \
  "$lib/cmake/Tarnwick/Tarnwick[A-Za-z-]*\\.cmake" '/usr/include/tarnwick/[a-z_]+\.h'
expect_files python '/usr/lib/python3[^/]*/(dist|site)-packages/tarnwick/[A-Za-z_.0-9-]+'
for kit in glib qt6; do
  expect_files client_$kit "$lib/libtarnwick-client-$kit\\.so\\.1" "$lib/libtarnwick-client-$kit\\.so\\.[0-9]+\\.[0-9]+\\.[0-9]+"
  expect_files client_$kit-development "$lib/libtarnwick-client-$kit\\.so" "$lib/pkgconfig/tarnwick-client-$kit\\.pc" \
    "$lib/cmake/Tarnwick/Tarnwick[A-Za-z0-9-]*\\.cmake" "/usr/include/tarnwick/${kit%6}_[a-z_]+\\.h"
done

# The activation file names the unit installed beside it; the unit the
# installed server.
service=$tmp/server/usr/share/dbus-1/services/Tarnwick.ADComboDB.service
for line in 'Name=Tarnwick.ADComboDB' 'Exec=/usr/bin/tarnwick-server' 'SystemdService=tarnwick-server.service'; do
  grep -qx "$line" "$service" || { echo "FAIL: $service lacks $line" >&2; failures=$((failures + 1)); }
done
unit=$tmp/server/usr/lib/systemd/user/tarnwick-server.service
for line in 'Type=dbus' 'BusName=Tarnwick.ADComboDB' 'ExecStart=/usr/bin/tarnwick-server'; do
  grep -qx "$line" "$unit" || { echo "FAIL: $unit lacks $line" >&2; failures=$((failures + 1)); }
done

leftover=$(install_component Unspecified)
if [ -n "$leftover" ]; then
  echo "FAIL: installed without a component (no package would hold them):" >&2
  printf '  %s\n' "$leftover" >&2
  failures=$((failures + 1))
fi
((failures == 0))
