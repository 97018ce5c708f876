# The shell on the serial line of the product image, booted from its root
# disk as `make run` does, driven through the emulator's terminal.
add_test(NAME boot_shell_session
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/shell_session.py
          --emu $<TARGET_FILE:tamro-emu> --kernel ${TAMRO_KERNEL_IMAGE} --disk ${TAMRO_ROOT_IMAGE})
set_tests_properties(boot_shell_session PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300 LABELS boot)
