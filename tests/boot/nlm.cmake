# The lock manager's client against the NLM test peer (nlm_peer/): a lock
# manager for program 100021 versions 1 and 3 on rpcgen's routines and
# libtirpc, with a lock table, GRANTED callbacks and reboot notices, next
# to the NFS test peer in a network namespace of the test's own.
include(${CMAKE_SOURCE_DIR}/cmake/rpcgen.cmake)
tamro_rpc_program(nlm_peer ${CMAKE_CURRENT_LIST_DIR}/nlm_peer/nlm_peer.c PROTOCOLS nlm_prot sm_inter)

# The handheld's lock manager as a remote client sees it: NLM calls from
# the host (nlm_client/) to the lockd an NFS mount starts, the _RES
# callbacks taken by the client's own listener.
tamro_rpc_program(nlm_client ${CMAKE_CURRENT_LIST_DIR}/nlm_client/nlm_client.c PROTOCOLS nlm_prot)
set(nlm_dir ${CMAKE_CURRENT_BINARY_DIR}/nlm_server)
file(MAKE_DIRECTORY ${nlm_dir})
add_test(NAME nlm_server_from_the_host
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/check_nlm_server.py
                 --emu $<TARGET_FILE:tamro-emu> --kernel ${TAMRO_KERNEL_IMAGE} --disk ${TAMRO_ROOT_IMAGE}
                 --peer $<TARGET_FILE:nfs_peer> --client $<TARGET_FILE:nlm_client> --dir ${nlm_dir})
set_tests_properties(nlm_server_from_the_host PROPERTIES SKIP_RETURN_CODE 77 LABELS boot TIMEOUT 300)

# From the product image's shell: fcntl locks on an NFS file as NLM calls,
# a host process's lock reported and waited for, GRANTED waking a blocked
# lock, two handheld processes contending, the unlock of an exiting one,
# and the locks reclaimed after the peer reboots; skipped (77) where
# namespaces or taps cannot be made.
# The peer's reboots are an entry of their own beside it, in a lab of its own.
foreach(part locks:nlm_locks_from_the_shell reboots:nlm_locks_across_peer_reboots)
  string(REPLACE ":" ";" part ${part})
  list(GET part 1 name)
  list(GET part 0 part)
  set(nlm_locks_dir ${CMAKE_CURRENT_BINARY_DIR}/nlm/${part})
  file(MAKE_DIRECTORY ${nlm_locks_dir})
  add_test(NAME ${name}
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/check_nlm_lab.py
                   --emu $<TARGET_FILE:tamro-emu> --kernel ${TAMRO_KERNEL_IMAGE} --disk ${TAMRO_ROOT_IMAGE}
                   --peer $<TARGET_FILE:nfs_peer> --nlm-peer $<TARGET_FILE:nlm_peer> --dir ${nlm_locks_dir}
                   --part ${part})
  set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77 LABELS boot TIMEOUT 300)
endforeach()

# The figure of an F_SETLK and its unlock on an NFS file over the tap, in
# the handheld's emulated instructions (lock_round against the NLM peer).
set(nlm_round_dir ${CMAKE_CURRENT_BINARY_DIR}/nlm_round)
file(MAKE_DIRECTORY ${nlm_round_dir})
add_test(NAME nlm_lock_round_trip
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/check_nlm_round.py
                 --emu $<TARGET_FILE:tamro-emu> --kernel ${TAMRO_KERNEL_IMAGE} --disk ${TAMRO_ROOT_IMAGE}
                 --peer $<TARGET_FILE:nfs_peer> --nlm-peer $<TARGET_FILE:nlm_peer> --dir ${nlm_round_dir})
set_tests_properties(nlm_lock_round_trip PROPERTIES SKIP_RETURN_CODE 77 LABELS boot TIMEOUT 300)
