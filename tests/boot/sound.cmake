# Sound: t_sound (userland/tests/t_sound.c) alone on the test image with
# the emulator capturing the speaker, with 24 and with 64 MB of RAM (the
# blocks must lie where the DMA reaches); check_sound_capture.py then
# judges each capture with sox and the formats' rules. Stale captures go
# first, so a run that plays less cannot pass on an older one.
set(sound_dir ${CMAKE_CURRENT_BINARY_DIR}/sound)
file(MAKE_DIRECTORY ${sound_dir})
foreach(mem 24 64)
  set(wav ${sound_dir}/play_${mem}mb.wav)
  set(old)
  foreach(n "" .2 .3 .4 .5)
    list(APPEND old ${sound_dir}/play_${mem}mb${n}.wav)
  endforeach()
  add_test(NAME sound_capture_${mem}mb_cleared COMMAND ${CMAKE_COMMAND} -E rm -f ${old})
  set_tests_properties(sound_capture_${mem}mb_cleared PROPERTIES FIXTURES_SETUP sound_clear_${mem} LABELS boot)
  tamro_boot_test(sound_play_${mem}mb STATUS 0
    EXPECT "^DMA sound driver installed, using 64 buffers of 2k\\.$" "^ktest: t_sound ok$" "^1 passed, 0 failed$"
    ABSENT "Oops" "Kernel panic" "Illegal sound rate"
    ARGS --mem ${mem} --max-seconds 60 --audio-wav ${wav} ${TAMRO_KERNEL_TEST_IMAGE} ktest=user_programs uprog=t_sound)
  set_tests_properties(sound_play_${mem}mb PROPERTIES FIXTURES_REQUIRED sound_clear_${mem} FIXTURES_SETUP sound_${mem})
  add_test(NAME sound_capture_${mem}mb_checked_by_sox
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/check_sound_capture.py ${wav})
  set_tests_properties(sound_capture_${mem}mb_checked_by_sox PROPERTIES FIXTURES_REQUIRED sound_${mem} LABELS boot)
endforeach()

# The product image registers the devices and the interrupt at boot.
tamro_boot_test(sound_driver_installed STATUS 3
  EXPECT "^DMA sound driver installed, using 64 buffers of 2k\\.$"
  ABSENT "soundcore: sound device already in use" "Interrupt initialization failed"
  ARGS --max-seconds 10 ${TAMRO_KERNEL_IMAGE})
