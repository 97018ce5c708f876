# TCP input against segments crafted by scapy (out of window, old
# timestamps, resets and SYNs at the wrong place, a zero window held), on a
# tap in a network namespace of the test's own (netlab.py); skipped (77)
# where namespaces or taps cannot be made.
set(tcp_segments_dir ${CMAKE_CURRENT_BINARY_DIR}/tcp_segments)
file(MAKE_DIRECTORY ${tcp_segments_dir})
add_test(NAME tcp_crafted_segments_with_host_peer
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/check_tcp_segments.py
                 --emu $<TARGET_FILE:tamro-emu> --kernel ${TAMRO_KERNEL_IMAGE} --disk ${TAMRO_ROOT_IMAGE}
                 --dir ${tcp_segments_dir})
set_tests_properties(tcp_crafted_segments_with_host_peer PROPERTIES SKIP_RETURN_CODE 77 LABELS boot TIMEOUT 300)
