# The NFS client against the NFS test peer (nfs_peer/): a version 2 and
# MOUNT version 1 server on rpcgen's routines and libtirpc, registered with
# rpcbind, in a network namespace of the test's own.
include(${CMAKE_SOURCE_DIR}/cmake/rpcgen.cmake)
tamro_rpc_program(nfs_peer ${CMAKE_CURRENT_LIST_DIR}/nfs_peer/nfs_peer.c)
