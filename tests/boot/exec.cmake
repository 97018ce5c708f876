# The core file of a program killed by SIGSEGV, read by a debugger: t_exec
# prints it into the test image's log, and gdb-multiarch must find the
# faulting pc and the registers the program set. (Read before
# startup.cmake, which makes that run.)
find_program(TAMRO_GDB gdb-multiarch REQUIRED)
add_test(NAME exec_core_file_in_gdb
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/check_core_gdb.py ${TAMRO_GDB}
                 ${CMAKE_BINARY_DIR}/userland/core_maker ${CMAKE_CURRENT_BINARY_DIR}/kernel_test_image.log
                 ${CMAKE_CURRENT_BINARY_DIR}/exec_core)
set_tests_properties(exec_core_file_in_gdb PROPERTIES FIXTURES_REQUIRED kernel_test_image_log LABELS boot)

# The corrupt program images of t_exec_fuzz: the program passes, and the
# kernel reported no fault of its own while it ran.
add_test(NAME exec_mutants_leave_the_kernel_quiet
         COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/check_program_quiet.sh
                 ${CMAKE_CURRENT_BINARY_DIR}/kernel_test_image.log t_exec_fuzz)
set_tests_properties(exec_mutants_leave_the_kernel_quiet PROPERTIES FIXTURES_REQUIRED kernel_test_image_log LABELS boot)
