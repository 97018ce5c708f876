# Board set-up and memory: the probe against the emulated RAM size, the
# "mem=" limit and its bad values, the MMU and cache lines, and the ends of
# a run: restart through the deadman switch and power-off.
set(BOARD_MMU_LINES
    "^Loading R4000 MMU routines\\.$"
    "^CPU revision is: 00000c60$"
    "^Primary instruction cache 16kb, linesize 16 bytes$"
    "^Primary data cache 8kb, linesize 16 bytes$")

# The end-of-boot figures: the total is every frame of the RAM; the free
# part is what the image, the boot-time bitmap, the page records and the
# zero page leave (measured first: 7792k, 15840k, 31936k and 64124k; with
# the drivers of today 6944k, 14992k, 31088k and 63276k), checked within a
# band so that the image may grow.
set(BOARD_FREE_8 "[67][0-9][0-9][0-9]")
set(BOARD_FREE_16 "1[45][0-9][0-9][0-9]")
set(BOARD_FREE_32 "3[01][0-9][0-9][0-9]")
set(BOARD_FREE_64 "6[234][0-9][0-9][0-9]")
foreach(mb 8 16 32 64)
  math(EXPR kb "${mb} * 1024")
  tamro_boot_test(board_memory_${mb}mb STATUS 3
    EXPECT "^Detected ${mb}MB of memory\\.  Will use ${mb}MB of it\\.$"
           ${BOARD_MMU_LINES}
           "^Tamro version "
           "^Memory: ${BOARD_FREE_${mb}}k/${kb}k available \\([0-9]+k kernel code, [0-9]+k reserved, "
    ABSENT "limits memory" "Oops" "Unable to handle" "kernel BUG"
    ARGS --mem ${mb} --max-seconds 5 ${TAMRO_KERNEL_IMAGE})
endforeach()

# Sizes that are not a power of two are found to the megabyte.
tamro_boot_test(board_memory_5mb STATUS 3
  EXPECT "^Detected 5MB of memory\\.  Will use 5MB of it\\.$"
  ARGS --mem 5 --max-seconds 5 ${TAMRO_KERNEL_IMAGE})

# A limit below the RAM is used; one above it changes nothing.
tamro_boot_test(board_mem_limit_used STATUS 3
  EXPECT "^Command line argument limits memory to 8MB\\.$"
         "^Detected 16MB of memory\\.  Will use 8MB of it\\.$"
         "^Memory: ${BOARD_FREE_8}k/8192k available "
  ABSENT "ignored" "Oops"
  ARGS --mem 16 --max-seconds 5 ${TAMRO_KERNEL_IMAGE} mem=8 root=/dev/hda1)

tamro_boot_test(board_mem_limit_above_ram STATUS 3
  EXPECT "^Command line argument limits memory to 128MB\\.$"
         "^Detected 16MB of memory\\.  Will use 16MB of it\\.$"
  ABSENT "ignored" "Oops"
  ARGS --mem 16 --max-seconds 5 ${TAMRO_KERNEL_IMAGE} mem=128)

# A number too large for a word saturates instead of wrapping to a small one.
tamro_boot_test(board_mem_limit_huge STATUS 3
  EXPECT "^Command line argument limits memory to 4095MB\\.$"
         "^Detected 16MB of memory\\.  Will use 16MB of it\\.$"
  ARGS --mem 16 --max-seconds 5 ${TAMRO_KERNEL_IMAGE} mem=99999999999)

# No room beside the kernel (zero, or no number at all): the limit is
# refused and the boot goes on with all of the memory.
foreach(word "mem=0" "mem=abc" "mem=")
  string(REGEX REPLACE "[^a-z0-9]" "_" tag "${word}")
  tamro_boot_test(board_mem_limit_refused_${tag} STATUS 3
    EXPECT "^Command line argument limits memory to 0MB\\.$"
           "^Memory limit of 0MB leaves no room beside the kernel \\([0-9]+k\\): ignored\\.$"
           "^Detected 32MB of memory\\.  Will use 32MB of it\\.$"
           "^Memory: ${BOARD_FREE_32}k/32768k available "
           "^Kernel panic: I have no root and I want to scream$"
    ABSENT "Oops" "Unable to handle"
    ARGS --mem 32 --max-seconds 5 ${TAMRO_KERNEL_IMAGE} ${word})
endforeach()

# "panic=1": the restart arms the deadman switch, which resets the machine
# before the fallback jump to the reset vector is tried.
tamro_boot_test(board_panic_deadman_reset STATUS 2
  EXPECT "^Kernel panic: I have no root and I want to scream$"
         "^Rebooting in 1 seconds\\.\\.try deadman reset$"
         "^tamro-emu: reset \\(deadman switch\\)$"
  ABSENT "try jump start address"
  ARGS --max-seconds 20 ${TAMRO_KERNEL_IMAGE} panic=1)

# board_power_off (power-off ends the run) judges kernel_stack_depths' run,
# in stack_guard.cmake.
