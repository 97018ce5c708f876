# kernel/net: networking.
tamro_kernel_sources(net
  datagram.cpp
  iovec.cpp
  local/af_unix.cpp
  local/garbage.cpp
  scm.cpp
  skbuff.cpp
  sock.cpp
  socket.cpp
  standins.cpp)
