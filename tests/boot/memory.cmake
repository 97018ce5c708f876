# Memory set-up on the product image for several RAM sizes: the zone lines
# and the end-of-boot figures follow the RAM the emulator gives (the free
# and reserved parts depend on the image size; the in-kernel tests check
# the free counts against the zones). The root disk carries the boot past
# the root mount to the freeing of the init sections.
foreach(mb 8 16 32 64)
  math(EXPR frames "${mb} * 256")
  math(EXPR kb "${mb} * 1024")
  if(mb GREATER 16)
    set(dma 4096)
    math(EXPR normal "${frames} - 4096")
  else()
    set(dma ${frames})
    set(normal 0)
  endif()
  tamro_boot_test(boot_memory_${mb}MB STATUS 3
    EXPECT "^On node 0 totalpages: ${frames}$"
           "^zone\\(0\\): ${dma} pages\\.$"
           "^zone\\(1\\): ${normal} pages\\.$"
           "^zone\\(2\\): 0 pages\\.$"
           "^Memory: [0-9]+k/${kb}k available \\([0-9]+k kernel code, [0-9]+k reserved, [0-9]+k data, [0-9]+k init\\)$"
           "^Starting kswapd v1\\.6$"
           "^Freeing unused kernel memory: [0-9]+k freed$"
    ABSENT "kernel BUG" "Oops" "reserved twice" "Kernel panic"
    ARGS --mem ${mb} --max-seconds 10 --snapshot --disk ${TAMRO_ROOT_IMAGE} ${TAMRO_KERNEL_IMAGE} root=/dev/hda1)
endforeach()

# "mem=" below the RAM: the zones and figures follow the limit.
tamro_boot_test(boot_memory_limit_figures STATUS 3
  EXPECT "^On node 0 totalpages: 2048$"
         "^zone\\(0\\): 2048 pages\\.$"
         "^Memory: [0-9]+k/8192k available "
  ARGS --mem 32 --max-seconds 10 ${TAMRO_KERNEL_IMAGE} mem=8)

# "memfrac=" takes at most three ratios, prints them and changes nothing else.
tamro_boot_test(boot_memfrac STATUS 3
  EXPECT "^zone\\(0\\): 4096 pages\\.$"
         "^setup_mem_frac: 64  32  16  $"
         "^Memory: [0-9]+k/16384k available "
  ABSENT "kernel BUG" "Oops"
  ARGS --mem 16 --max-seconds 10 ${TAMRO_KERNEL_IMAGE} memfrac=64,32,16,8,4)

# Bad frees on the test image stop at the allocator's BUG check, before
# anything is corrupted (the run then ends at the time limit).
foreach(kind double foreign)
  tamro_boot_test(boot_pages_bad_free_${kind} STATUS 3
    EXPECT "^kernel BUG at page_alloc\\.c:[0-9]+!$"
    ABSENT "pages: ${kind} free went through" "passed, "
    ARGS --max-seconds 30 ${TAMRO_KERNEL_TEST_IMAGE} pages_bug=${kind} ktest=pages_bad_free_on_request)
endforeach()
