# The product image's own root: the build's root disk (rootfs/), ext2 on
# hda1, mounted read-only; its /sbin/init, told "poweroff", turns the
# machine off, which only the program from the disk can have done.
tamro_boot_test(boot_root_disk_init STATUS 0
  EXPECT "^hda: TAMRO EMULATED DISK, ATA DISK drive$"
         "^ide0 at 0x1f0-0x1f7,0x3f6 on irq 54$"
         "^hda: TAMRO EMULATED DISK, 15MB w/32kB Cache, CHS=32/16/63$"
         "^Partition check:$"
         "^ hda: hda1$"
         "^VFS: Mounted root \\(ext2 filesystem\\) readonly\\.$"
         "^Freeing unused kernel memory: [0-9]+k freed$"
         "^Power down\\.$"
  ABSENT "Kernel panic" "Oops" "Exception at" "EXT2-fs"
  ARGS --max-seconds 30 --disk ${TAMRO_ROOT_IMAGE} ${TAMRO_KERNEL_IMAGE} root=/dev/hda1 poweroff)
