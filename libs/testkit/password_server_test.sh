#!/usr/bin/env bash
# Runs a database test binary against a throwaway server of its own that signs clients in
# with a password (SCRAM): the binary must exit 0, its test databases dropped on the way
# out while libpq can still compute the password exchange.
# Usage: password_server_test.sh SCRIPTS_DIR TEST_BINARY [ARGS...]
set -euo pipefail
scripts=${1:?usage: password_server_test.sh SCRIPTS_DIR TEST_BINARY [ARGS...]}
shift
base=${QOR_TEST_TMPDIR:-${TMPDIR:-/tmp}}
mkdir -p "$base"
dir=$(mktemp -d "$base/password-pg.XXXXXX")
trap '"$scripts/pg-stop" "$dir"; rm -rf "$dir"' EXIT
eval "$("$scripts/pg-start" "$dir" --password)"
export QOR_TEST_DATABASE_URL
case "$QOR_TEST_DATABASE_URL" in
  postgres://qor:*@*) ;;
  *) echo "pg-start gave no password: $QOR_TEST_DATABASE_URL" >&2; exit 1 ;;
esac
status=0
"$@" || status=$?
echo "exit status $status"
exit "$status"
