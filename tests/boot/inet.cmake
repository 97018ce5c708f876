# IPv4 end to end in a network lab of the test's own (check_inet_lab.py on
# netlab.py): the test image's t_inet_lab on a tap, the host's stack as the
# peer (ping both ways with fragments, record route and time stamps, UDP of
# every size both ways, nc against socat, a multicast group, scapy's broken
# ICMP and UDP, the send rate). Skipped (77) where namespaces or taps
# cannot be made.
set(inet_lab_dir ${CMAKE_CURRENT_BINARY_DIR}/inet_lab)
add_test(NAME inet_lab_host_peer
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/check_inet_lab.py
                 --emu $<TARGET_FILE:tamro-emu> --image ${TAMRO_KERNEL_TEST_IMAGE} --dir ${inet_lab_dir})
set_tests_properties(inet_lab_host_peer PROPERTIES SKIP_RETURN_CODE 77 LABELS boot TIMEOUT 400)

# UDP on the user-mode network with the product image: nc -u out through
# the NAT, datagrams of every size in through a UDP host forward and back
# out, byte for byte.
add_test(NAME udp_user_net_nat_and_hostfwd
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/check_udp_user_net.py
                 --emu $<TARGET_FILE:tamro-emu> --kernel ${TAMRO_KERNEL_IMAGE} --disk ${TAMRO_ROOT_IMAGE}
                 --dir ${CMAKE_CURRENT_BINARY_DIR}/udp_user_net)
set_tests_properties(udp_user_net_nat_and_hostfwd PROPERTIES SKIP_RETURN_CODE 77 LABELS boot TIMEOUT 200)
