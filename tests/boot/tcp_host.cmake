# TCP against the host's stack beyond a clean tap (netlab.py), skipped (77)
# where namespaces, taps or vde2 cannot be had.
set(tcp_host_dir ${CMAKE_CURRENT_BINARY_DIR}/tcp_host)
file(MAKE_DIRECTORY ${tcp_host_dir})
set(tcp_host_boot --emu $<TARGET_FILE:tamro-emu> --kernel ${TAMRO_KERNEL_IMAGE} --disk ${TAMRO_ROOT_IMAGE})

# Bulk from the handheld's nc through wirefilter's loss and 50 ms each way
# of the handheld's time: LOSS%:BYTES, sized for ten seconds or so of its
# time at 1% and 5% (16 MB takes about three minutes at 1%:
# check_tcp_loss.py --bytes 16777216 by hand). At 20% the timer's waits set
# the pace (the back-off stays while segments are out, and a run of losses
# can hold one segment for minutes), so it moves 64 KB; the back-off is
# judged where a segment went to the timer twice running with the left edge
# still (the copies tshark finds fast retransmissions, and those that answer
# a segment from the host at once, left out). LOSS%:BYTES:MULTIPLE: the
# clock at a multiple of the host's, wirefilter's delay cut alike and the
# host acknowledging at once, so the handheld sees the same link in less
# host time. The host's other timers stay host time and grow by the
# multiple in the handheld's: the handshake crosses the link before the
# loss is set (a lost SYN-ACK, a host second late, made the handheld's
# first round trip 4 s at 4 and 16 s at 16, and its timeout with it). 20%
# runs at 32, where its longest transfers (150-260 s of the handheld's,
# one run in ten or so) take 5-10 s; 1% and 5% at 8.
foreach(c 1:1048576:8 5:524288:8 20:65536:32)
  string(REPLACE ":" ";" c ${c})
  list(GET c 0 loss)
  list(GET c 1 bytes)
  list(GET c 2 multiple)
  add_test(NAME tcp_bulk_to_host_at_${loss}pct_loss
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/check_tcp_loss.py ${tcp_host_boot}
                   --dir ${tcp_host_dir}/loss${loss} --loss ${loss} --delay 50 --bytes ${bytes} --seconds 240
                   --multiple ${multiple})
  set_tests_properties(tcp_bulk_to_host_at_${loss}pct_loss PROPERTIES SKIP_RETURN_CODE 77 LABELS boot TIMEOUT 300)
endforeach()

# The product image on net=user: nc out through the NAT, curl in through a
# host forward.
add_test(NAME tcp_user_net_nat_and_hostfwd
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/check_tcp_user_net.py ${tcp_host_boot}
                 --dir ${tcp_host_dir}/user)
set_tests_properties(tcp_user_net_nat_and_hostfwd PROPERTIES LABELS boot TIMEOUT 200)

# An unanswered connect through its whole SYN schedule in emulated time.
add_test(NAME tcp_syn_retry_schedule_in_emulated_time
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/check_tcp_syn_retry.py ${tcp_host_boot}
                 --dir ${tcp_host_dir}/syn)
set_tests_properties(tcp_syn_retry_schedule_in_emulated_time PROPERTIES SKIP_RETURN_CODE 77 LABELS boot TIMEOUT 120)
