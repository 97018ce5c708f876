# kernel/rpc: the RPC client and server.
tamro_kernel_sources(rpc
  standins.cpp
  xdr.cpp)
