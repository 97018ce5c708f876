# The lock manager's client against the NLM test peer (nlm_peer/): a lock
# manager for program 100021 versions 1 and 3 on rpcgen's routines and
# libtirpc, with a lock table, GRANTED callbacks and reboot notices, next
# to the NFS test peer in a network namespace of the test's own.
include(${CMAKE_SOURCE_DIR}/cmake/rpcgen.cmake)
tamro_rpc_program(nlm_peer ${CMAKE_CURRENT_LIST_DIR}/nlm_peer/nlm_peer.c PROTOCOLS nlm_prot sm_inter)
