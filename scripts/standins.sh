#!/usr/bin/env bash
# Lists what is still a stand-in: the tagged definitions of each
# kernel/<subsystem>/standins.cpp ("// STANDIN name: what the real one
# does"), then the system calls whose state in kernel/include/abi/syscalls.h
# is standin. Exits non-zero when a tag names nothing defined in its file.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
status=0
total=0
for file in "$root"/kernel/*/standins.cpp; do
  sub=$(basename "$(dirname "$file")")
  names=$(sed -n 's|^// STANDIN \([A-Za-z_][A-Za-z0-9_]*\):.*|\1|p' "$file")
  [ -n "$names" ] || continue
  count=$(wc -w <<<"$names")
  total=$((total + count))
  printf '%s (%d): %s\n' "$sub" "$count" "$(tr '\n' ' ' <<<"$names" | sed 's/ $//')"
  for n in $names; do
    # The tag belongs to a definition in the same file.
    if ! grep -qE "(^|[^A-Za-z0-9_])$n(\[|\(| =|;)" <(grep -v '^//' "$file"); then
      echo "standins: $sub: tag $n names nothing defined in $file" >&2
      status=1
    fi
  done
done
calls=$(sed -n 's/^ *X(\([0-9]*\), \([a-z0-9_]*\), [0-6], standin).*/\1 \2/p' "$root/kernel/include/abi/syscalls.h")
ncalls=$(grep -c . <<<"$calls" || true)
echo "functions and objects: $total"
echo "system calls answering ENOSYS until built ($ncalls):"
[ -z "$calls" ] || awk '{printf "%s:%s ", $1, $2}' <<<"$calls" | sed 's/ $/\n/' | fold -s -w 100 | sed 's/^/  /'
exit $status
