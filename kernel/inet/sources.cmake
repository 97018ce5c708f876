# kernel/inet: IPv4.
tamro_kernel_sources(inet
  af_inet.cpp
  devinet.cpp
  fib_frontend.cpp
  fib_hash.cpp
  fib_semantics.cpp
  ip_fragment.cpp
  ip_options.cpp
  proc.cpp
  protocol.cpp
  raw.cpp
  standins.cpp
  tcp_conn.cpp
  udp.cpp
  utils.cpp)
