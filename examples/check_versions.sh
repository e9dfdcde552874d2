#!/bin/sh
# check_versions.sh VERSION FILE...: a CI step that fails unless every FILE
# has the file version VERSION (as 1.2.3.4), naming each file that differs.
#
#   sh /usr/share/doc/tamblewick/examples/check_versions.sh 1.2.3.4 dist/*.dll
#
# Exits 0 when every FILE has VERSION, else 1 after one line per file on
# standard error (tamblewick-version's own for a file not found or without
# a version). TAMBLEWICK_VERSION names the command when it is not on PATH.

if [ "$#" -lt 2 ]; then
  echo "usage: check_versions.sh VERSION FILE..." >&2
  exit 1
fi
expected=$1
shift
command=${TAMBLEWICK_VERSION:-tamblewick-version}
status=0
for file; do
  if ! got=$("$command" D "$file"); then
    status=1
  elif [ "$got" != "$expected" ]; then
    printf 'check_versions.sh: %s: version %s, not %s\n' "$file" "$got" "$expected" >&2
    status=1
  fi
done
exit "$status"
