# PPP over the serial line with a peer of the test's own on the line's far
# end (a loopback TCP port): the daemon brings ppp0 up, pings and a TCP echo
# go over it with header compression, bad frames are sent midway, and
# tshark reads the frames back.
set(ppp_dir ${CMAKE_CURRENT_BINARY_DIR}/ppp)
file(MAKE_DIRECTORY ${ppp_dir})
add_test(NAME ppp_link_with_scapy_peer
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/check_ppp_link.py
                 --emu $<TARGET_FILE:tamro-emu> --kernel ${TAMRO_KERNEL_IMAGE} --disk ${TAMRO_ROOT_IMAGE}
                 --dir ${ppp_dir})
set_tests_properties(ppp_link_with_scapy_peer PROPERTIES SKIP_RETURN_CODE 77 LABELS boot TIMEOUT 200)
