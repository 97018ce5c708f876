# The virtual consoles. Keys typed on the emulated keyboard unit reach a
# shell on the first console (init=/bin/sh takes /dev/console): Control-U
# kills a line, Shift+Backspace erases, Shift and Caps Lock give capitals,
# and the shell's echo goes out on the serial line.
execute_process(COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/typed_keys.py 7.0 0.1
                        "junk{CTRL-u}echo AbX{DEL}{CAPS}c{CAPS}1! >/dev/ttyS0{ENTER}poweroff{ENTER}"
                OUTPUT_VARIABLE console_keys OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
tamro_boot_test(console_keys_reach_a_shell_on_tty1 STATUS 0
  EXPECT "^Console: colour dummy device 80x25$" "^AbC1!$" "^Power down\\.$"
  ABSENT "Kernel panic" "Oops" "unable to open an initial console"
  ARGS --max-seconds 30 ${console_keys} --snapshot --disk ${TAMRO_ROOT_IMAGE} ${TAMRO_KERNEL_IMAGE}
       root=/dev/hda1 init=/bin/sh)

# t_vt_screens' dumps against a host terminal model (Debian's python3-pyte,
# run by the system's own interpreter, which has the package).
find_program(DEBIAN_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(DEBIAN_PYTHON3)
  add_test(NAME console_screens_match_a_terminal_model
           COMMAND ${DEBIAN_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/check_vt_pyte.py
                   ${CMAKE_CURRENT_BINARY_DIR}/kernel_test_image.log)
  set_tests_properties(console_screens_match_a_terminal_model PROPERTIES
                       FIXTURES_REQUIRED kernel_test_image_log LABELS boot)
endif()
