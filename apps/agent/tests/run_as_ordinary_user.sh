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
# A suppressions file named in TSAN_OPTIONS may lie where the ordinary user
# cannot read it (a clone in a private temporary folder): a copy goes along.
supp=$(printf '%s\n' "${TSAN_OPTIONS:-}" | sed -n 's/.*suppressions=\([^:]*\).*/\1/p')
if [ -n "$supp" ]; then
  cp "$supp" "$scratch/tsan.supp"
  chmod 644 "$scratch/tsan.supp"
  TSAN_OPTIONS=$(printf '%s\n' "$TSAN_OPTIONS" | sed "s|suppressions=[^:]*|suppressions=$scratch/tsan.supp|")
  export TSAN_OPTIONS
fi
cd "$scratch"
setpriv --reuid=nobody --regid=nogroup --clear-groups env HOME="$scratch" \
  PLOVIK_REQUIRE_ORDINARY_USER=1 "$scratch/tests" --gtest_filter="$filter"
