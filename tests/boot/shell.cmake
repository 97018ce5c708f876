# The shell on the serial line of the product image, booted from its root
# disk as `make run` does, driven through the emulator's terminal.
add_test(NAME boot_shell_session
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/shell_session.py
          --emu $<TARGET_FILE:tamro-emu> --kernel ${TAMRO_KERNEL_IMAGE} --disk ${TAMRO_ROOT_IMAGE})
set_tests_properties(boot_shell_session PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300 LABELS boot)

# `make run` as a person uses it: the product image read-write on a working
# copy of the root disk, the everyday commands, poweroff, reboot and halt,
# the files found again on the next boots, the build's disk untouched.
add_test(NAME boot_run_session
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/run_session.py
          --emu $<TARGET_FILE:tamro-emu> --kernel ${TAMRO_KERNEL_IMAGE} --disk ${TAMRO_ROOT_IMAGE})
set_tests_properties(boot_run_session PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300 LABELS boot)

# gdb on a user program (the shell's debugging copy, add-symbol-file), as
# README.md shows it.
add_test(NAME boot_user_gdb_session
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/user_gdb_session.py
          --emu $<TARGET_FILE:tamro-emu> --kernel ${TAMRO_KERNEL_IMAGE} --disk ${TAMRO_ROOT_IMAGE}
          --program ${CMAKE_BINARY_DIR}/userland/debug/sh --readme ${CMAKE_SOURCE_DIR}/README.md)
set_tests_properties(boot_user_gdb_session PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120 LABELS boot)

# README.md's boot lines and prompt examples are what the product image
# really prints.
add_test(NAME boot_readme_examples
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/readme_session.py
          --emu $<TARGET_FILE:tamro-emu> --kernel ${TAMRO_KERNEL_IMAGE} --disk ${TAMRO_ROOT_IMAGE}
          --readme ${CMAKE_SOURCE_DIR}/README.md)
set_tests_properties(boot_readme_examples PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120 LABELS boot)
