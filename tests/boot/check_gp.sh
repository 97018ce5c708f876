#!/usr/bin/env bash
# Compiled kernel code must never write $28: it holds the current task.
# Only the assembly entry paths may set it.
set -euo pipefail
objdump=$1; shift
bad=0
for o in "$@"; do
  hits=$("$objdump" -d --no-show-raw-insn "$o" | grep -E $'\t[a-z.]+\tgp,' | grep -v -E $'\t(sw|sh|sb|sd|swl|swr|sdl|sdr|beq|bne|blez|bgtz|bltz|bgez|teq|tne|tge|tlt|mtc0|mthi|mtlo|jr|jalr|multu?|divu?|cache)\t' || true)
  if [ -n "$hits" ]; then
    echo "$o writes \$28:"; echo "$hits"; bad=1
  fi
done
[ $bad -eq 0 ] && echo "no compiled code writes \$28 ($# objects)"
exit $bad
