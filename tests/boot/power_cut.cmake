# Power cuts: t_power_cut writes files on an IDE disk's ext2 and FAT
# volumes, fsyncing some, and check_power_cut.py cuts the power (the
# emulator's instruction limit) at points drawn from a fixed seed; after
# each cut the synced files must be whole, e2fsck -fy and fsck.fat -a must
# repair the rest without touching them, and the next boot must mount
# both. power_cut_first runs a whole round on fresh volumes (the window of
# the writing, clean volumes); ten chains of five cuts start from its disk,
# each a test of its own so that they run in parallel. POWER_CUT_SEED=N
# draws other points.
set(power_cut_dir ${CMAKE_CURRENT_BINARY_DIR}/power_cut)
set(power_cut_run ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/check_power_cut.py
    --emu $<TARGET_FILE:tamro-emu> --kernel ${TAMRO_KERNEL_TEST_IMAGE} --dir ${power_cut_dir})
add_test(NAME power_cut_first COMMAND ${power_cut_run} --first)
set_tests_properties(power_cut_first PROPERTIES FIXTURES_SETUP power_cut_first LABELS boot)
foreach(k RANGE 9)
  add_test(NAME power_cut_${k} COMMAND ${power_cut_run} --chain ${k} --cuts 5)
  set_tests_properties(power_cut_${k} PROPERTIES FIXTURES_REQUIRED power_cut_first LABELS boot TIMEOUT 300)
endforeach()
