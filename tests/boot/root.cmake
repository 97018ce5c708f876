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
  ARGS --max-seconds 30 --snapshot --disk ${TAMRO_ROOT_IMAGE} ${TAMRO_KERNEL_IMAGE} root=/dev/hda1 poweroff)

# Mounted "rw" (a copy of the disk): the mount and the power-off leave a
# volume e2fsck -fn finds clean.
set(root_rw_image ${CMAKE_CURRENT_BINARY_DIR}/root_rw.img)
add_test(NAME boot_root_rw_image COMMAND ${CMAKE_COMMAND} -E copy ${TAMRO_ROOT_IMAGE} ${root_rw_image})
set_tests_properties(boot_root_rw_image PROPERTIES FIXTURES_SETUP root_rw_image LABELS boot)
tamro_boot_test(boot_root_disk_rw STATUS 0
  EXPECT "^VFS: Mounted root \\(ext2 filesystem\\)\\.$" "^Power down\\.$"
  ABSENT "Kernel panic" "Oops" "Exception at" "EXT2-fs"
  ARGS --max-seconds 30 --disk ${root_rw_image} ${TAMRO_KERNEL_IMAGE} root=/dev/hda1 rw poweroff)
set_tests_properties(boot_root_disk_rw PROPERTIES FIXTURES_REQUIRED root_rw_image FIXTURES_SETUP root_rw_run)
add_test(NAME boot_root_rw_e2fsck_clean
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/rootfs/check_rootfs.py ${root_rw_image})
set_tests_properties(boot_root_rw_e2fsck_clean PROPERTIES FIXTURES_REQUIRED root_rw_run LABELS boot)

# A root the kernel must not write, asked for "rw": on a write-protected
# drive (the super block's write is refused) and with a revision the driver
# cannot write, the root comes up read-only with the warning, and the image
# is what it was (compared with a pristine copy afterwards).
set(root_ro_cases "wp\;--disk-read-only\;EXT2-fs warning: the super block cannot be written, forcing read/only mode"
                  "rev2\;\;EXT2-fs warning: revision level too high, forcing read/only mode")
foreach(c ${root_ro_cases})
  list(GET c 0 tag)
  list(GET c 1 flag)
  list(GET c 2 warning)
  set(img ${CMAKE_CURRENT_BINARY_DIR}/root_${tag}.img)
  add_test(NAME boot_root_${tag}_image
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/copy_root_image.py ${TAMRO_ROOT_IMAGE} ${img}
                   ${img}.pristine ${tag})
  set_tests_properties(boot_root_${tag}_image PROPERTIES FIXTURES_SETUP root_${tag}_image LABELS boot)
  tamro_boot_test(boot_root_${tag}_rw_stays_read_only STATUS 0
    EXPECT "^${warning}$" "^VFS: Mounted root \\(ext2 filesystem\\) readonly\\.$" "^Power down\\.$"
    ABSENT "Kernel panic" "Oops"
    ARGS --max-seconds 60 --serial none ${flag} --disk ${img} ${TAMRO_KERNEL_IMAGE} root=/dev/hda1 rw poweroff)
  set_tests_properties(boot_root_${tag}_rw_stays_read_only PROPERTIES FIXTURES_REQUIRED root_${tag}_image
                       FIXTURES_SETUP root_${tag}_run)
  add_test(NAME boot_root_${tag}_image_unchanged COMMAND ${CMAKE_COMMAND} -E compare_files ${img} ${img}.pristine)
  set_tests_properties(boot_root_${tag}_image_unchanged PROPERTIES FIXTURES_REQUIRED root_${tag}_run LABELS boot)
endforeach()

# Disks of one's own (make_own_disks.py): scripts/mkdisk's boots to the
# shell; one without the line's node gets it made by init, which says so;
# a plain `mke2fs -d` volume (256-byte inodes) is refused with each type's
# reason before the panic, and no FAT complaint about a volume that is
# ext2.
set(own_disks ${CMAKE_CURRENT_BINARY_DIR}/own_disks)
add_test(NAME boot_own_disks
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/make_own_disks.py ${own_disks}
                 ${CMAKE_BINARY_DIR}/userland/sbin_init ${CMAKE_BINARY_DIR}/userland/sh)
set_tests_properties(boot_own_disks PROPERTIES FIXTURES_SETUP own_disks LABELS boot)
tamro_boot_test(boot_own_mkdisk_shell STATUS 3
  EXPECT "^VFS: Mounted root \\(ext2 filesystem\\)\\.$" "^\\$ "
  ABSENT "Kernel panic" "Oops" "EXT2-fs" "init:"
  ARGS --max-seconds 10 --snapshot --disk ${own_disks}/mkdisk.img ${TAMRO_KERNEL_IMAGE} root=/dev/hda1 rw)
tamro_boot_test(boot_own_disk_without_nodes STATUS 3
  EXPECT "^init: the root had no /dev/ttyS0: made it \\(character device 4,64\\)$" "^\\$ "
  ABSENT "Kernel panic" "Oops"
  ARGS --max-seconds 10 --snapshot --disk ${own_disks}/no_nodes.img ${TAMRO_KERNEL_IMAGE} root=/dev/hda1 rw)
tamro_boot_test(boot_own_default_mke2fs_refused STATUS 6
  EXPECT "^EXT2-fs: unsupported inode size: 256$" "^VFS: no file system type takes the root device 03:00:$"
         "^VFS: ext2 refused it: EXT2-fs: unsupported inode size: 256$"
         "^VFS: vfat refused it: without a message \\(most often: not one of its volumes\\)$"
         "^Kernel panic: VFS: Unable to mount root fs on 03:00$"
  ABSENT "fatfs" "FAT" "Oops"
  ARGS --max-seconds 10 --exit-on-panic --snapshot --disk ${own_disks}/default.img ${TAMRO_KERNEL_IMAGE} root=/dev/hda)
set_tests_properties(boot_own_mkdisk_shell boot_own_disk_without_nodes boot_own_default_mke2fs_refused
                     PROPERTIES FIXTURES_REQUIRED own_disks)
