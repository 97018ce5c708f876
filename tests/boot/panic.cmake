# panic (the root mount's, without a root device): without "panic=" (or with 0) the machine stays halted until the time
# limit; with "panic=N" (read with base 0) it announces the delay and resets.
foreach(word "" "panic=0")
  if(word STREQUAL "")
    set(name boot_panic_halts)
  else()
    set(name boot_panic_halts_panic0)
  endif()
  tamro_boot_test(${name} STATUS 3
    EXPECT "^Kernel panic: I have no root and I want to scream$"
    ABSENT "Rebooting" "reset"
    ARGS --max-seconds 10 ${TAMRO_KERNEL_IMAGE} ${word})
endforeach()

tamro_boot_test(boot_panic_reboots STATUS 2
  EXPECT "^Kernel panic: I have no root and I want to scream$"
         "^Rebooting in 2 seconds\\.\\."
  ABSENT "Oops"
  ARGS --max-seconds 30 ${TAMRO_KERNEL_IMAGE} panic=2)

tamro_boot_test(boot_panic_reboots_hex STATUS 2
  EXPECT "^Rebooting in 16 seconds\\.\\."
  ARGS --max-seconds 60 ${TAMRO_KERNEL_IMAGE} panic=0x10)

# Cache set-up for a line size it has no routines for stops with the hook
# and the sizes named, before anything calls through the empty hook.
tamro_boot_test(boot_panic_cache_line_size STATUS 3
  EXPECT "^Kernel panic: No cache routine flush_cache_all for primary data lines of 64 bytes, secondary lines of 0 bytes$"
  ABSENT "passed, " "Oops"
  ARGS --max-seconds 30 ${TAMRO_KERNEL_TEST_IMAGE} cache_bug=linesize ktest=cache_check_stops_on_request)
