# IPv4 addresses, routes and ARP with the host's stack as the peer, on a tap
# in a network namespace of each test's own (netlab.py); skipped (77) where
# namespaces or taps cannot be made.
set(route_dir ${CMAKE_CURRENT_BINARY_DIR}/route)
file(MAKE_DIRECTORY ${route_dir})

# From the product image's shell: ifconfig, route and arp as a user types
# them, the host's arping answered, /proc/net/route and /proc/net/arp.
add_test(NAME route_shell_with_host_peer
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/check_net_shell.py
                 --emu $<TARGET_FILE:tamro-emu> --kernel ${TAMRO_KERNEL_IMAGE} --disk ${TAMRO_ROOT_IMAGE}
                 --dir ${route_dir})
set_tests_properties(route_shell_with_host_peer PROPERTIES SKIP_RETURN_CODE 77 LABELS boot TIMEOUT 240)

# The test image's routelab_host_peer case against the host: arping answered
# directly and by proxy ARP, bad ARP packets unanswered, a flood within the
# table's limits, three broadcast solicitations for a silent address and a
# unicast probe after the delay, a redirect and fragmentation needed applied
# to the cached route; tshark on the emulator's dump.
add_test(NAME route_cache_and_arp_with_host_peer
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/check_route_lab.py
                 --emu $<TARGET_FILE:tamro-emu> --image ${TAMRO_KERNEL_TEST_IMAGE} --dir ${route_dir})
set_tests_properties(route_cache_and_arp_with_host_peer PROPERTIES SKIP_RETURN_CODE 77 LABELS boot TIMEOUT 240)
