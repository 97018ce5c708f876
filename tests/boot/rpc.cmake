# The RPC client against the host's rpcbind on the card's tap, in a network
# namespace of the test's own (check_rpc_portmap.py): port lookups checked
# against rpcinfo, and a call through a looked-up port. Skipped (77) where
# namespaces or taps cannot be made.
add_test(NAME rpc_portmapper_on_the_host
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/check_rpc_portmap.py
                 --emu $<TARGET_FILE:tamro-emu> --image ${TAMRO_KERNEL_TEST_IMAGE})
set_tests_properties(rpc_portmapper_on_the_host PROPERTIES SKIP_RETURN_CODE 77 LABELS boot TIMEOUT 200)
