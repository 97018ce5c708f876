# TCP with the host's stack as the peer, on a tap in a network namespace of
# the test's own (netlab.py); skipped (77) where namespaces or taps cannot
# be made.
set(tcp_dir ${CMAKE_CURRENT_BINARY_DIR}/tcp)
file(MAKE_DIRECTORY ${tcp_dir})

# The handheld's httpd fetched by the host's curl byte for byte, what stays
# behind in /proc/net/tcp, and the options on the wire by tshark.
add_test(NAME tcp_httpd_with_host_curl
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/check_tcp_httpd.py
                 --emu $<TARGET_FILE:tamro-emu> --kernel ${TAMRO_KERNEL_IMAGE} --disk ${TAMRO_ROOT_IMAGE}
                 --dir ${tcp_dir})
set_tests_properties(tcp_httpd_with_host_curl PROPERTIES SKIP_RETURN_CODE 77 LABELS boot TIMEOUT 300)
