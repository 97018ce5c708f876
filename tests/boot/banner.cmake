tamro_boot_test(boot_banner
  EXPECT "^Tamro version 2\\.3\\.99-pre3 \\("
  ARGS --max-seconds 30 ${TAMRO_KERNEL_IMAGE})
