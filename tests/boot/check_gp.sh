#!/usr/bin/env bash
# Compiled kernel code must never write $28: it holds the current task.
# Only the assembly entry paths may set it. The objects are disassembled in
# four parts side by side (one objdump of them all took half a second);
# each object's name heads its part of the disassembly.
set -euo pipefail
objdump=$1; shift
parts=$(mktemp -d)
trap 'rm -rf "$parts"' EXIT
scan() {
  "$objdump" -d --no-show-raw-insn "${@:2}" | awk -F'\t' '
    /^[^ \t].*:[ \t]+file format / { object = $0; sub(/:[ \t]+file format .*/, "", object); next }
    NF >= 3 && $3 ~ /^gp,/ && $2 !~ /^(sw|sh|sb|sd|swl|swr|sdl|sdr|beq|bne|blez|bgtz|bltz|bgez|teq|tne|tge|tlt|mtc0|mthi|mtlo|jr|jalr|multu?|divu?|cache)$/ {
        if (object != last) { print object " writes $28:"; last = object }
        print
    }' > "$1"
}
n=$(( ($# + 3) / 4 ))
pids=()
for ((i = 0; i < $#; i += n)); do
  scan "$parts/$i" "${@:i+1:n}" &
  pids+=($!)
done
for p in "${pids[@]}"; do wait "$p"; done
hits=$(cat "$parts"/*)
if [ -n "$hits" ]; then
  echo "$hits"
  exit 1
fi
echo "no compiled code writes \$28 ($# objects)"
