# kernel/rpc: the RPC client and server.
tamro_kernel_sources(rpc
  auth.cpp
  auth_null.cpp
  auth_unix.cpp
  clnt.cpp
  pmap_clnt.cpp
  sched.cpp
  standins.cpp
  stats.cpp
  svc.cpp
  svcsock.cpp
  xdr.cpp
  xprt.cpp)
