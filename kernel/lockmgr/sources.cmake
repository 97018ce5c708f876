# kernel/lockmgr: the network lock manager and the status-monitor client.
tamro_kernel_sources(lockmgr
  clntproc.cpp
  host.cpp
  mon.cpp
  svc.cpp
  svclock.cpp
  svcproc.cpp
  svcshare.cpp
  svcsubs.cpp
  xdr.cpp)
