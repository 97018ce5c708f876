# IPv4 datagrams with the host's stack as the peer, on a tap in a network
# namespace of the test's own (netlab.py): pings plain, fragmented, with
# record route and timestamps; every header field wrong in turn, bad
# options, fragments reordered, overlapping, duplicated, past 64 KB and a
# flood. Skipped (77) where namespaces or taps cannot be made.
set(ipv4_dir ${CMAKE_CURRENT_BINARY_DIR}/ipv4)
file(MAKE_DIRECTORY ${ipv4_dir})
# Two parts, each with its own namespace and boot, side by side.
foreach(part cases flood)
  set(name ipv4_datagrams_with_host_peer)
  if(part STREQUAL "flood")
    set(name ipv4_reassembly_flood_with_host_peer)
  endif()
  add_test(NAME ${name}
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/check_ipv4_lab.py
                   --emu $<TARGET_FILE:tamro-emu> --kernel ${TAMRO_KERNEL_IMAGE} --disk ${TAMRO_ROOT_IMAGE}
                   --dir ${ipv4_dir} --part ${part})
  set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77 LABELS boot TIMEOUT 400)
endforeach()
