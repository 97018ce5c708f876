# The oops report on the test image: a BUG stop names its place, then the
# registers, the task, the stack words, the call trace and the code around
# the stop with the stopping word marked; the machine then stays halted
# until the time limit.
tamro_boot_test(boot_oops_bug_report STATUS 3
  EXPECT "^kernel BUG at test_trap_handlers\\.c:[0-9]+!$"
         "^Oops:$"
         "^\\$0 : 00000000 [0-9a-f]{8} [0-9a-f]{8} [0-9a-f]{8}$"
         "^\\$28: "
         "^epc   : [0-9a-f]{8}$"
         "^Process [^ ]+ \\(pid: [0-9]+, stackpage=[0-9a-f]{8}\\)$"
         "^Stack:( [0-9a-f]{8})+"
         "^Call Trace:( \\[<8[0-9a-f]{7}>\\])+$"
         "^Code:( [0-9a-f]{8} ){3}<0[c-f][0-9a-f]{6}>( [0-9a-f]{8} ){5}$"
  ABSENT "passed, "
  ARGS --max-seconds 30 ${TAMRO_KERNEL_TEST_IMAGE} traps_bug=bug ktest=trap_oops_on_request)

# A report whose frame points nowhere still completes.
tamro_boot_test(boot_oops_bad_frame STATUS 3
  EXPECT "^Oops in test_trap_handlers\\.c, line 1:$"
         "^Stack: \\(Bad stack address\\)$"
         "^Call Trace: \\(Bad stack address\\)$"
         "^Code: \\(Bad address in epc\\)$"
  ABSENT "passed, "
  ARGS --max-seconds 30 ${TAMRO_KERNEL_TEST_IMAGE} traps_bug=badframe ktest=trap_oops_on_request)

# Kernel code jumping to a misaligned address stops with the report
# instead of faulting at the same place forever.
tamro_boot_test(boot_oops_kernel_misaligned_jump STATUS 3
  EXPECT "^Kernel unaligned instruction access:$"
         "^epc   : [0-9a-f]{7}[26ae]$"
         "^Call Trace:"
         "^Code:"
  ABSENT "passed, "
  ARGS --max-seconds 30 ${TAMRO_KERNEL_TEST_IMAGE} traps_bug=misjump ktest=trap_oops_on_request)
