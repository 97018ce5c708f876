# The serial line driven from the emulator's end, with serial_lab as init
# of the root disk: each mode writes its verdict to the line (standard
# output here) and powers off.
execute_process(COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/make_serial_scripts.py
                        ${CMAKE_CURRENT_BINARY_DIR}
                OUTPUT_VARIABLE serial_error_inject RESULT_VARIABLE serial_scripts_made)
if(NOT serial_scripts_made EQUAL 0)
  message(FATAL_ERROR "make_serial_scripts.py failed")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/make_serial_scripts.py)
set(serial_lab_boot --snapshot --disk ${TAMRO_ROOT_IMAGE} ${TAMRO_KERNEL_IMAGE} root=/dev/hda1 init=/usr/tests/serial_lab)

# The driver's boot lines.
tamro_boot_test(serial_boot_lines STATUS 0
  EXPECT "^VR41xx Serial driver version 0\\.2 \\(14-April-2000\\)$"
         "^ttyS00 at 0xac000000 \\(irq = 17\\) is a 16550A$"
         "^serial_lab: done$"
  ABSENT "Oops" "Kernel panic"
  ARGS --max-seconds 10 ${serial_lab_boot})

# Lines typed at the far end, read in canonical mode and answered (the
# script waits for the line to be open: DTR and RTS up).
string(ASCII 127 erase)
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/serial_echo.txt "hello world\nab${erase}${erase}c\nquit\n")
tamro_boot_test(serial_echo_canonical STATUS 0
  EXPECT "^serial_lab: ready$" "got: hello world$" "got: c$" "^serial_lab: done$"
  ABSENT "Oops" "Kernel panic"
  ARGS --max-seconds 10 --serial-input ${CMAKE_CURRENT_BINARY_DIR}/serial_echo.txt ${serial_lab_boot} echo)

# A flood at 115200 bits/s against a reader of 1 KB every 200 ms: what the
# reader misses are the UART's overruns, counted, each gap in the records
# an overrun; every byte the line took in is read; the run ends.
tamro_boot_test(serial_flood_overruns_counted STATUS 0
  EXPECT "^flood: read [0-9]+ bytes, received [0-9]+, overruns [1-9][0-9]*, gaps [1-9][0-9]*, records [0-9]+, last 5999$"
         "^flood: ok$" "^serial_lab: done$"
  ABSENT "FAIL" "Oops" "Kernel panic"
  ARGS --max-seconds 60 --serial-input ${CMAKE_CURRENT_BINARY_DIR}/serial_flood.bin ${serial_lab_boot} flood)

# The same flood with hardware flow control: the line's RTS holds the far
# end, and nothing is lost.
tamro_boot_test(serial_flood_rtscts_loses_nothing STATUS 0
  EXPECT "^flood: read 42000 bytes, received 42000, overruns 0, gaps 0, records 6000, last 5999$"
         "^flood: ok$" "^serial_lab: done$"
  ABSENT "FAIL" "Oops" "Kernel panic"
  ARGS --max-seconds 60 --serial-input ${CMAKE_CURRENT_BINARY_DIR}/serial_flood.bin ${serial_lab_boot} flood-rtscts)

# Parity errors, framing errors and breaks from the far end under each of
# IGNBRK, BRKINT, IGNPAR, PARMRK and INPCK, and a plain segment with the
# receiver off (CREAD clear: nothing read): the table is serial_lab's.
tamro_boot_test(serial_line_errors_table STATUS 0
  EXPECT "^errors: row 0 ok$" "^errors: row 14 ok$" "^errors: row 15 ok$"
         "^errors: parity 5, framing 4, breaks 5$" "^errors: ok$" "^serial_lab: done$"
  ABSENT "FAIL" "Oops" "Kernel panic"
  ARGS --max-seconds 60 --serial-input ${CMAKE_CURRENT_BINARY_DIR}/serial_errors.bin
       --serial-inject ${serial_error_inject} ${serial_lab_boot} errors)

# The far end goes away at 5 s (the boot takes about 2.3) and comes back
# at 6 s: the session watching carrier is hung up, and a blocking open
# then waits for carrier.
tamro_boot_test(serial_carrier_hangup_and_wait STATUS 0
  EXPECT "^carrier: session ended with 0$" "^carrier: ok$" "^serial_lab: done$"
  ABSENT "FAIL" "Oops" "Kernel panic"
  ARGS --max-seconds 30 --serial-carrier 9,10 ${serial_lab_boot} carrier)
