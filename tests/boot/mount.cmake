# The root mount (test image, "root_test=mount"): without a root device it
# stops at once; a device no driver opens is named with its number.
tamro_boot_test(boot_mount_root_without_a_device STATUS 3
  EXPECT "^Kernel panic: I have no root and I want to scream$"
  ABSENT "VFS: Mounted root" "Oops"
  ARGS --max-seconds 120 ${TAMRO_KERNEL_TEST_IMAGE} root_test=mount ktest=mount_root_on_request)

tamro_boot_test(boot_mount_root_no_driver STATUS 3
  EXPECT "^VFS: Cannot open root device \"hda1\" or 03:01$"
         "^Please append a correct \"root=\" boot option$"
         "^Kernel panic: VFS: Unable to mount root fs on 03:01$"
  ABSENT "VFS: Mounted root" "Oops"
  ARGS --max-seconds 120 ${TAMRO_KERNEL_TEST_IMAGE} root_test=mount root=/dev/hda1 ktest=mount_root_on_request)

# The test image's memory disk, unit 1 (60:64), with the test type on a
# device: read-only unless "rw" says otherwise.
tamro_boot_test(boot_mount_root_read_only STATUS 0
  EXPECT "^VFS: Mounted root \\(testdevfs filesystem\\) readonly\\.$"
         "^/dev/root / testdevfs ro 0 0$"
  ABSENT "Kernel panic" "Oops"
  ARGS --max-seconds 120 ${TAMRO_KERNEL_TEST_IMAGE} root_test=mount root=3c40 ktest=mount_root_on_request)

tamro_boot_test(boot_mount_root_read_write STATUS 0
  EXPECT "^VFS: Mounted root \\(testdevfs filesystem\\)\\.$"
         "^/dev/root / testdevfs rw 0 0$"
  ABSENT "Kernel panic" "Oops" "readonly"
  ARGS --max-seconds 120 ${TAMRO_KERNEL_TEST_IMAGE} root_test=mount root=3c40 rw ktest=mount_root_on_request)

# "rw" on a write-protected medium: opened again for reading only.
tamro_boot_test(boot_mount_root_write_protected STATUS 0
  EXPECT "^VFS: Mounted root \\(testdevfs filesystem\\) readonly\\.$"
         "^/dev/root / testdevfs ro 0 0$"
  ABSENT "Kernel panic" "Oops"
  ARGS --max-seconds 120 ${TAMRO_KERNEL_TEST_IMAGE} root_test=mount_protected root=3c40 rw ktest=mount_root_on_request)
