#!/bin/sh
# Runs the unit tests matching FILTER as an ordinary user: as root (CI) the
# binary is copied where the nobody user can reach it and run under setpriv,
# since root reads files whatever their permissions say. As any other user
# it runs as it is.
set -eu
binary=$1
filter=$2
if [ "$(id -u)" -ne 0 ]; then
  exec "$binary" --gtest_filter="$filter"
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
chmod 755 "$scratch"
cp "$binary" "$scratch/tests"
chmod 755 "$scratch/tests"
cd "$scratch"
setpriv --reuid=nobody --regid=nogroup --clear-groups env HOME="$scratch" \
  PLOVIK_REQUIRE_ORDINARY_USER=1 "$scratch/tests" --gtest_filter="$filter"
