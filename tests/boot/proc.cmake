# /proc/profile exists only when the boot asks for profiling: t_proc_sys
# (which also runs in the kernel test image, where it finds no profile)
# reads the step word and the counters, clears them with a write and sees
# the kernel's ticks land again. The test image's programs fill most of
# 16 MB once they are in /bin; the 1.5 MB of counters get 32.
tamro_boot_test(proc_profile CLOSING
  EXPECT "^t_proc_sys: profile of [0-9]+ counters$" "^ktest: t_proc_sys ok$"
  ABSENT "Oops" "Unable to handle"
  ARGS --max-seconds 100 --mem 32 ${TAMRO_KERNEL_TEST_IMAGE} ktest=user_programs uprog=t_proc_sys profile=2)
