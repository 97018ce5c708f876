# The LCD: t_lcd alone on the test image with screenshots at fixed
# emulated times (three of the console while the log goes elsewhere, one
# of the pattern drawn through /dev/fb0), judged by check_lcd.py against
# /dev/vcsa1 rendered through the kernel's own font. Stale shots go first.
set(lcd_dir ${CMAKE_CURRENT_BINARY_DIR}/lcd)
file(MAKE_DIRECTORY ${lcd_dir})
set(lcd_shots ${lcd_dir}/console_7.0.png ${lcd_dir}/console_7.2.png ${lcd_dir}/console_7.4.png)
set(lcd_pattern ${lcd_dir}/pattern_9.5.png)
set(lcd_log ${lcd_dir}/t_lcd.log)
add_test(NAME lcd_screenshots_cleared COMMAND ${CMAKE_COMMAND} -E rm -f ${lcd_shots} ${lcd_pattern} ${lcd_log})
set_tests_properties(lcd_screenshots_cleared PROPERTIES FIXTURES_SETUP lcd_clear LABELS boot)
tamro_boot_test(lcd_console_and_pattern STATUS 0 LOG ${lcd_log}
  EXPECT "^Console: switching to colour frame buffer device 80x30$"
         "^fb0: Simple frame buffer device, using 600K of video memory$"
         "^ktest: t_lcd ok$" "^1 passed, 0 failed$"
  ABSENT "Oops" "Kernel panic" "fbcon_setup"
  ARGS --max-seconds 60 --screenshot-at 7.0,${lcd_dir}/console_7.0.png
       --screenshot-at 7.2,${lcd_dir}/console_7.2.png --screenshot-at 7.4,${lcd_dir}/console_7.4.png
       --screenshot-at 9.5,${lcd_pattern}
       ${TAMRO_KERNEL_TEST_IMAGE} ktest=user_programs uprog=t_lcd)
set_tests_properties(lcd_console_and_pattern PROPERTIES FIXTURES_REQUIRED lcd_clear FIXTURES_SETUP lcd_shots)
add_test(NAME lcd_screenshots_match_the_console
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/check_lcd.py ${lcd_log}
                 ${CMAKE_SOURCE_DIR}/kernel/display/fonts.cpp ${lcd_pattern} ${lcd_shots})
set_tests_properties(lcd_screenshots_match_the_console PROPERTIES FIXTURES_REQUIRED lcd_shots LABELS boot)

# "video=": words that say nothing sensible break nothing (an empty "vc:"
# still names the console range 1-63, so the take-over names it too);
# "sfb:off" leaves the consoles on the dummy console.
tamro_boot_test(lcd_video_words_malformed STATUS 3
  EXPECT "^Console: switching consoles 1-63 to colour frame buffer device 80x30$"
         "^fb0: Simple frame buffer device, using 600K of video memory$"
  ABSENT "Oops" "Kernel panic: [^I]"
  ARGS --max-seconds 8 ${TAMRO_KERNEL_IMAGE} video=scrollback:x video=map: video=vc: video=sfb:font:nosuch)
tamro_boot_test(lcd_video_sfb_off STATUS 3
  EXPECT "^Console: colour dummy device 80x25$"
  ABSENT "Oops" "fb0:" "frame buffer device"
  ARGS --max-seconds 8 ${TAMRO_KERNEL_IMAGE} video=sfb:off)
