#!/bin/sh
# The packages' version is the project's: debian/changelog's latest entry
# must carry project(VERSION) of CMakeLists.txt, the one place it is set.
#   version_test.sh SOURCE_DIR PROJECT_VERSION
set -eu
src=$1 version=$2
changelog=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)
upstream=${changelog%-*}
if [ "$upstream" != "$version" ]; then
  echo "debian/changelog is at $changelog, project(VERSION) at $version: add a changelog entry (dch -v $version)" >&2
  exit 1
fi
