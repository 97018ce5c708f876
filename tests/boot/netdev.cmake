# The NE2000 card in slot 0 of the test image, bound straight to the 8390
# core (tests/kernel/test_ne2000.cpp), on the user-mode network: eth0 with
# its boot line, frames out and the network's ARP answers in, ring headers
# rewritten under the handler (wrong next page, bad counts), the multicast
# filter in the chip, the interface removed with frames queued; then tshark
# judges every ARP request in the emulator's pcap dump, field by field and
# its padding zero (check_net_dump.py). The same cases pass, skipped, in the
# test image run without a card.
set(netdev_dir ${CMAKE_CURRENT_BINARY_DIR}/netdev)
file(MAKE_DIRECTORY ${netdev_dir})
set(netdev_pcap ${netdev_dir}/ne2000_user.pcap)
add_test(NAME netdev_dump_cleared COMMAND ${CMAKE_COMMAND} -E rm -f ${netdev_pcap})
set_tests_properties(netdev_dump_cleared PROPERTIES FIXTURES_SETUP netdev_clear LABELS boot)
tamro_boot_test(netdev_ne2000_user_network CLOSING
  EXPECT "^eth0: NE2000 Compatible: io 0x300, irq 59, hw_addr 02:00:54:4D:52:01$"
         "^ktest: ne2000_probe_binds_eth0 ok$"
         "^ne2000: transmit path [0-9]+ instructions a frame"
         "^ktest: ne2000_transmit_pads_and_counts ok$"
         "^ne2000: ARP answered by the network$"
         "^ne2000: interrupt handler [0-9]+ instructions a received frame"
         "^eth0: bogus packet size: 40, status=0x1 nxpg=0x[0-9a-f]+\\.$"
         "^ktest: ne2000_bad_ring_headers_are_not_handed_up ok$"
         "^ktest: ne2000_multicast_filter_in_the_chip ok$"
         "^ktest: ne2000_open_refused_without_its_interrupt ok$"
         "^eth0: interrupt\\(s\\) dropped!$"
         "^ktest: ne2000_lost_interrupts_card_reset_and_port ok$"
         "^ktest: ne2000_interface_goes_away_with_frames_queued ok$"
  ABSENT "Oops" "Kernel panic" "skipped" "mismatched" "Tx timed out"
  ARGS --max-seconds 60 --card 0:ne2000,net=user --net-dump ${netdev_pcap} ${TAMRO_KERNEL_TEST_IMAGE} ktest=ne2000)
set_tests_properties(netdev_ne2000_user_network PROPERTIES FIXTURES_REQUIRED netdev_clear FIXTURES_SETUP netdev_dump)
add_test(NAME netdev_frames_checked_by_tshark
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/check_net_dump.py ${netdev_pcap})
set_tests_properties(netdev_frames_checked_by_tshark PROPERTIES FIXTURES_REQUIRED netdev_dump LABELS boot)

# The card on a tap in a network namespace the test makes itself, the
# host's stack as the peer (check_ne2000_tap.py): broadcasts and raw frames
# in, a flood that overruns the ring, the handheld's frames out. Skipped
# (77) where namespaces or taps cannot be made.
add_test(NAME netdev_ne2000_tap_in_netns
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/check_ne2000_tap.py
                 --emu $<TARGET_FILE:tamro-emu> --image ${TAMRO_KERNEL_TEST_IMAGE} --dir ${netdev_dir})
set_tests_properties(netdev_ne2000_tap_in_netns PROPERTIES SKIP_RETURN_CODE 77 LABELS boot TIMEOUT 200)

# The card pulled out of its slot (--card-eject) while a socket is bound to
# eth0 and frames are queued: the transmit path goes on into nothing
# without hanging, the open interface stays, marked absent, until the card
# is put back (--card-insert), when it goes and the card is eth0 again.
tamro_boot_test(netdev_ne2000_card_pulled_out CLOSING
  EXPECT "^eth0: NE2000 Compatible: io 0x300, irq 59, hw_addr 02:00:54:4D:52:01$"
         "^ne2000: card pulled out after [0-9]+ ticks$"
         "^ne2000: card back as eth0$"
         "^ktest: ne2000_card_pulled_out_under_traffic ok$"
  ABSENT "Oops" "Kernel panic" "skipped" "register_netdev\\(\\) failed"
  ARGS --max-seconds 60 --card 0:ne2000,net=user --card-eject 8,0 --card-insert 12,0:ne2000,net=user
       ${TAMRO_KERNEL_TEST_IMAGE} ktest=ne2000_card ne2000_pull ne2000_back)

# The user-mode network's host forward (check_hostfwd.py): a connection to
# 127.0.0.1:PORT on the host comes out of the card as a SYN to the
# handheld's port 80 (nothing answers it before IPv4 exists).
add_test(NAME netdev_ne2000_hostfwd_reaches_the_card
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/check_hostfwd.py
                 --emu $<TARGET_FILE:tamro-emu> --image ${TAMRO_KERNEL_TEST_IMAGE} --dir ${netdev_dir})
set_tests_properties(netdev_ne2000_hostfwd_reaches_the_card PROPERTIES LABELS boot TIMEOUT 120)
