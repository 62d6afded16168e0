#!/usr/bin/env bash
# Prints, for each test the last ctest run in build directory $1 failed, its name and a short
# excerpt of its output: the lines that say what went wrong, else the output's last lines. The test
# command prints this after its summary so that the end of a long log still tells the cause.
set -uo pipefail
dir=$1
failed="$dir/Testing/Temporary/LastTestsFailed.log"
log="$dir/Testing/Temporary/LastTest.log"
[ -s "$failed" ] || exit 0
while IFS=: read -r _ name; do
  [ -n "$name" ] || continue
  echo "--- $dir: $name"
  # The test's output lies between its "Testing: <name>" line and the next "<end of output>".
  output=$(awk -v name="$name" '
    index($0, "Testing: " name) && substr($0, length($0) - length(name) + 1) == name { inside = 1; next }
    inside && /^<end of output>/ { exit }
    inside { print }' "$log")
  excerpt=$(printf '%s\n' "$output" |
    grep -E -m 12 'Failure|Expected|Which is|Value of|Actual|error|Error|ThreadSanitizer|SUMMARY|Timeout|Segmentation|Abort|killed' || true)
  if [ -z "$excerpt" ]; then excerpt=$(printf '%s\n' "$output" | tail -n 12); fi
  printf '%s\n' "$excerpt" | cut -c1-300
done <"$failed"
