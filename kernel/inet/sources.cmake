# kernel/inet: IPv4.
tamro_kernel_sources(inet
  devinet.cpp
  fib_frontend.cpp
  fib_hash.cpp
  fib_semantics.cpp
  ip_fragment.cpp
  ip_options.cpp
  proc.cpp
  protocol.cpp
  standins.cpp
  tcp_conn.cpp
  utils.cpp)
