# The root mount (test image, "root_test=mount"): without a root device it
# stops at once; a device no driver opens is named with its number.
tamro_boot_test(boot_mount_root_without_a_device STATUS 3
  EXPECT "^Kernel panic: I have no root and I want to scream$"
  ABSENT "VFS: Mounted root" "Oops"
  ARGS --max-seconds 120 ${TAMRO_KERNEL_TEST_IMAGE} root_test=mount)
