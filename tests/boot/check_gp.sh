#!/usr/bin/env bash
# Compiled kernel code must never write $28: it holds the current task.
# Only the assembly entry paths may set it. One disassembly of all the
# objects; each object's name heads its part of it.
set -euo pipefail
objdump=$1; shift
hits=$("$objdump" -d --no-show-raw-insn "$@" | awk -F'\t' '
    /^[^ \t].*:[ \t]+file format / { object = $0; sub(/:[ \t]+file format .*/, "", object); next }
    NF >= 3 && $3 ~ /^gp,/ && $2 !~ /^(sw|sh|sb|sd|swl|swr|sdl|sdr|beq|bne|blez|bgtz|bltz|bgez|teq|tne|tge|tlt|mtc0|mthi|mtlo|jr|jalr|multu?|divu?|cache)$/ {
        if (object != last) { print object " writes $28:"; last = object }
        print
    }')
if [ -n "$hits" ]; then
  echo "$hits"
  exit 1
fi
echo "no compiled code writes \$28 ($# objects)"
