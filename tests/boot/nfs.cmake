# The NFS client against the NFS test peer (nfs_peer/): a version 2 and
# MOUNT version 1 server on rpcgen's routines and libtirpc, registered with
# rpcbind, in a network namespace of the test's own.
include(${CMAKE_SOURCE_DIR}/cmake/rpcgen.cmake)
tamro_rpc_program(nfs_peer ${CMAKE_CURRENT_LIST_DIR}/nfs_peer/nfs_peer.c)

# nfs_lab_parts(SCRIPT DIR TIMEOUT PART:NAME...): the parts of one NFS lab
# script, each an entry of its own with a lab and a directory of its own.
function(nfs_lab_parts script dir timeout)
  foreach(part ${ARGN})
    string(REPLACE ":" ";" part ${part})
    list(GET part 1 name)
    list(GET part 0 part)
    set(part_dir ${CMAKE_CURRENT_BINARY_DIR}/${dir}/${part})
    file(MAKE_DIRECTORY ${part_dir})
    add_test(NAME ${name}
             COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/${script}
                     --emu $<TARGET_FILE:tamro-emu> --kernel ${TAMRO_KERNEL_IMAGE} --disk ${TAMRO_ROOT_IMAGE}
                     --peer $<TARGET_FILE:nfs_peer> --dir ${part_dir} --part ${part})
    set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77 LABELS boot TIMEOUT ${timeout})
  endforeach()
endfunction()

# From the product image's shell: the host's export over UDP and TCP, every
# name-changing command checked against the host's view, silly rename, the
# RPC counters, and the peer misbehaving; beside it, in a lab of its own,
# the peer paused under hard, intr and soft mounts. Skipped (77) where
# namespaces or taps cannot be made.
nfs_lab_parts(check_nfs_mount.py nfs 300 files:nfs_mount_from_the_shell waits:nfs_mount_of_a_paused_server)

# Write-back: the flush daemon, a 16 MB copy coalesced into WRITE calls,
# the server out of space mid-copy; beside it, in a lab of its own, 4 MB
# copies over UDP and TCP with their figures.
nfs_lab_parts(check_nfs_writeback.py nfs_writeback 600 flush:nfs_writeback_from_the_shell
              copies:nfs_copies_over_udp_and_tcp)

# The lock manager's side: the portmapper and status monitor init starts,
# "lockd" started by a mount and registered, SM_MON and an SM_NOTIFY
# reaching lockd's procedure 24.
set(lockd_dir ${CMAKE_CURRENT_BINARY_DIR}/lockd)
file(MAKE_DIRECTORY ${lockd_dir})
add_test(NAME lockd_daemons_from_the_shell
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/check_lockd.py
                 --emu $<TARGET_FILE:tamro-emu> --kernel ${TAMRO_KERNEL_IMAGE} --disk ${TAMRO_ROOT_IMAGE}
                 --peer $<TARGET_FILE:nfs_peer> --dir ${lockd_dir})
set_tests_properties(lockd_daemons_from_the_shell PROPERTIES SKIP_RETURN_CODE 77 LABELS boot TIMEOUT 300)

# The status monitor's reboot notices to the peers it watched, taken by a
# status monitor of the host's (sm_listener/, on rpcbind beside the peer).
tamro_rpc_program(sm_listener ${CMAKE_CURRENT_LIST_DIR}/sm_listener/sm_listener.c PROTOCOLS sm_inter)
set(statd_dir ${CMAKE_CURRENT_BINARY_DIR}/statd_notify)
file(MAKE_DIRECTORY ${statd_dir})
add_test(NAME statd_notifies_after_restart
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/check_statd_notify.py
                 --emu $<TARGET_FILE:tamro-emu> --kernel ${TAMRO_KERNEL_IMAGE} --disk ${TAMRO_ROOT_IMAGE}
                 --peer $<TARGET_FILE:nfs_peer> --listener $<TARGET_FILE:sm_listener> --dir ${statd_dir})
set_tests_properties(statd_notifies_after_restart PROPERTIES SKIP_RETURN_CODE 77 LABELS boot TIMEOUT 300)

# When written data reaches the server: the flush daemon's WRITE within its
# due time and period in the dump's emulated time, and close, fsync and
# O_SYNC returning only once the WRITE is done (nfs_sync).
set(nfs_sync_dir ${CMAKE_CURRENT_BINARY_DIR}/nfs_sync)
file(MAKE_DIRECTORY ${nfs_sync_dir})
add_test(NAME nfs_sync_from_the_shell
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/check_nfs_sync.py
                 --emu $<TARGET_FILE:tamro-emu> --kernel ${TAMRO_KERNEL_IMAGE} --disk ${TAMRO_ROOT_IMAGE}
                 --peer $<TARGET_FILE:nfs_peer> --dir ${nfs_sync_dir})
set_tests_properties(nfs_sync_from_the_shell PROPERTIES SKIP_RETURN_CODE 77 LABELS boot TIMEOUT 300)
