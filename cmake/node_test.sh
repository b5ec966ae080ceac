#!/bin/sh
# Runs Node test files with Node's test runner from DIR. Without node on PATH the test is
# skipped (status 77) with a message; without the npm dependencies it fails.
dir=$1
shift
if ! command -v node >/dev/null 2>&1; then
  echo "node is not on PATH: skipping the tests in $dir (scripts/setup installs nodejs)"
  exit 77
fi
if [ ! -d "$dir/node_modules" ]; then
  echo "$dir/node_modules is missing: run scripts/setup (npm ci)"
  exit 1
fi
cd "$dir" && exec node --test "$@"
