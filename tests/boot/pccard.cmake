# PC Card services on the emulator's i82365 controller. The product image
# without a card: the probe, the host options, the interrupt scan and the
# status-change choice. The test image with an ATA flash card in slot 0
# ("ktest=pccard_"): a kernel-side client sees it powered, reset and ready,
# walks its CIS and drives it; then a run where the card is pulled out and
# put back while the client walks and reads.
tamro_boot_test(boot_pccard_probe STATUS 3
  EXPECT "^Tamro PCMCIA Card Services 3\\.1\\.11$"
         "^  options:  none$"
         "^Intel PCIC probe: $"
         "^  Intel i82365sl B step ISA-to-PCMCIA at port 0x3e0 ofs 0x00, 2 sockets$"
         "^    host opts \\[0\\]: none$"
         "^    host opts \\[1\\]: none$"
         "^    ISA irqs \\(scanned\\) = 59,60,61,62,63,64 status change on irq 64$"
  ABSENT "Oops" "not found" "polling interval"
  ARGS --max-seconds 8 ${TAMRO_KERNEL_IMAGE})

# One image per run: two runs may not share a drive's file.
set(pccard_card ${CMAKE_CURRENT_BINARY_DIR}/pccard_card.img)
set(pccard_hot ${CMAKE_CURRENT_BINARY_DIR}/pccard_hot.img)
set(pccard_hot2 ${CMAKE_CURRENT_BINARY_DIR}/pccard_hot2.img)
set(pccard_busy ${CMAKE_CURRENT_BINARY_DIR}/pccard_busy.img)
set(pccard_swap ${CMAKE_CURRENT_BINARY_DIR}/pccard_swap.img)
set(pccard_swap2 ${CMAKE_CURRENT_BINARY_DIR}/pccard_swap2.img)
set(pccard_ds ${CMAKE_CURRENT_BINARY_DIR}/pccard_ds.img)
add_test(NAME pccard_card_image COMMAND truncate -s 8M ${pccard_card} ${pccard_hot} ${pccard_hot2} ${pccard_busy}
         ${pccard_swap} ${pccard_swap2} ${pccard_ds})
set_tests_properties(pccard_card_image PROPERTIES FIXTURES_SETUP pccard_card)

tamro_boot_test(pccard_ata_card_run CLOSING
  EXPECT "^cs: IO port probe 0x0100-0x04ff: clean\\.$"
         "^ktest: pccard_sockets_in_proc ok$"
         "^cs: memory probe 0x0d0000-0x0dffff: clean\\.$"
         "^pccard: a walk of the ATA card's 12 tuples: [0-9]+ instructions from the card, [0-9]+ from the cache$"
         "^ktest: pccard_ata_card_at_boot ok$"
         "^ktest: pccard_card_control_events_in_order ok$"
         "^ktest: pccard_services_refuse_bad_handles_and_arguments ok$"
         "^cs: MTD request timed out!$"
         "^ktest: pccard_bulk_memory_regions_requests_and_erases ok$"
  ABSENT "Oops" "FAILED" "unable to map card memory" "timed out during"
  ARGS --max-seconds 120 --serial none --card 0:ata=${pccard_card} ${TAMRO_KERNEL_TEST_IMAGE} ktest=pccard_ kcardd=off)
set_tests_properties(pccard_ata_card_run PROPERTIES FIXTURES_REQUIRED pccard_card)

tamro_boot_test(pccard_hotplug_run CLOSING
  EXPECT "^pccard: [0-9]+ walks before the removal, [0-9]+ cut short, [0-9]+ configurations, [0-9]+ status reads floated$"
         "^ktest: pccard_hotplug_mid_walk_and_io ok$"
  ABSENT "Oops" "FAILED" "infinite loop"
  ARGS --max-seconds 120 --serial none --card 0:ata=${pccard_hot} --card-eject 25,0
       --card-insert 26,0:ata=${pccard_hot2},ro ${TAMRO_KERNEL_TEST_IMAGE} ktest=pccard_hotplug kcardd=off pccard_hotplug)
set_tests_properties(pccard_hotplug_run PROPERTIES FIXTURES_REQUIRED pccard_card)

# A card that never becomes ready: the ready wait gives up.
tamro_boot_test(pccard_busy_card_run CLOSING
  EXPECT "^cs: socket 0 timed out during reset$" "^ktest: pccard_busy_card_times_out ok$"
  ABSENT "Oops" "FAILED"
  ARGS --max-seconds 60 --serial none --card 0:ata=${pccard_busy},busy ${TAMRO_KERNEL_TEST_IMAGE} ktest=pccard_busy kcardd=off)
set_tests_properties(pccard_busy_card_run PROPERTIES FIXTURES_REQUIRED pccard_card)

# A card pulled out and another put in 10 ms later, within the shutdown delay.
tamro_boot_test(pccard_swap_run CLOSING
  EXPECT "^ktest: pccard_swap_within_the_shutdown_delay ok$"
  ABSENT "Oops" "FAILED"
  ARGS --max-seconds 60 --serial none --card 0:ata=${pccard_swap} --card-eject 10,0
       --card-insert 10.01,0:ata=${pccard_swap2} ${TAMRO_KERNEL_TEST_IMAGE} ktest=pccard_swap kcardd=off)
set_tests_properties(pccard_swap_run PROPERTIES FIXTURES_REQUIRED pccard_card)

# The handheld's own path: no board disk, the root disk on an ATA card in
# slot 0. Driver services names the card by its function code, ide_cs
# configures it and registers it as the first IDE interface, and the root
# mount, which waits out the settle time, finds hda1 there and runs init.
tamro_boot_test(pccard_root_on_card STATUS 0
  EXPECT "^initializing socket 0$"
         "^socket 0: ATA/IDE Fixed Disk$"
         "^hda: TAMRO EMULATED DISK, ATA DISK drive$"
         "^ide0 at 0x1[0-9a-f]0-0x1[0-9a-f]7,0x1[0-9a-f]e on irq 59$"
         "^Partition check:$"
         "^ hda: hda1$"
         "^ide_cs: hda: Vcc = 5\\.0, Vpp = 0\\.0$"
         "^VFS: Mounted root \\(ext2 filesystem\\) readonly\\.$"
         "^Freeing unused kernel memory: [0-9]+k freed$"
         "^Power down\\.$"
  ABSENT "Kernel panic" "Oops" "Exception at" "EXT2-fs" "failed" "ds:"
  ARGS --max-seconds 30 --snapshot --card 0:ata=${TAMRO_ROOT_IMAGE} ${TAMRO_KERNEL_IMAGE} root=/dev/hda1 poweroff)

# Driver services on the test image with the ATA card bound by the card
# event thread: the "pcmcia" device's events, ring, privileges and bad
# arguments, then an ejection and a re-insertion through it.
tamro_boot_test(pccard_ds_device_run CLOSING
  EXPECT "^socket 0: ATA/IDE Fixed Disk$"
         "^ide_cs: hda: Vcc = 5\\.0, Vpp = 0\\.0$"
         "^shutting down socket 0$"
         "^ide_cs: hda: Vcc = 5\\.0, Vpp = 0\\.0$"
         "^pccard: from the card's insertion to a registered disk: [0-9]+ ticks$"
         "^ktest: ds_card_bound_and_the_pcmcia_device ok$"
  ABSENT "Oops" "FAILED" "ds:" "nonexistent resource"
  ARGS --max-seconds 60 --serial none --card 0:ata=${pccard_ds} ${TAMRO_KERNEL_TEST_IMAGE} ktest=ds_)
set_tests_properties(pccard_ds_device_run PROPERTIES FIXTURES_REQUIRED pccard_card)

# The root card pulled out under the running system and put back: driver
# services unbinds and binds again and nothing oopses. (The mounted disk
# keeps its interface busy, with its ports, so the card comes back on the
# next free one.)
tamro_boot_test(pccard_root_card_pulled_and_back STATUS 3
  EXPECT "^ide_cs: hda: Vcc = 5\\.0, Vpp = 0\\.0$"
         "^VFS: Mounted root \\(ext2 filesystem\\) readonly\\.$"
         "^shutting down socket 0$"
         "^initializing socket 0$"
         "^socket 0: ATA/IDE Fixed Disk$"
         "^ide_cs: hd[a-z]: Vcc = 5\\.0, Vpp = 0\\.0$"
  ABSENT "Kernel panic" "Oops" "Exception at" "ds:"
  ARGS --max-seconds 14 --serial none --snapshot --card 0:ata=${TAMRO_ROOT_IMAGE} --card-eject 8,0
       --card-insert 10,0:ata=${TAMRO_ROOT_IMAGE},ro ${TAMRO_KERNEL_IMAGE} root=/dev/hda1)

# The product image with an NE2000 card in slot 0: kcardd binds pcnet_cs,
# which finds the station address given to the emulator in the card's
# PROM (nothing at the attribute-memory places) and registers eth0.
tamro_boot_test(pccard_ne2000_on_the_product STATUS 3
  EXPECT "^socket 0: NE2000 Compatible Ethernet$"
         "^eth0: NE2000 Compatible: io 0x300, irq 59, hw_addr 02:12:34:56:78:9A$"
  ABSENT "Oops" "pcnet_cs:" "ds:"
  ARGS --max-seconds 10 --card 0:ne2000,mac=02:12:34:56:78:9a ${TAMRO_KERNEL_IMAGE})

# The emulator's SRAM card in slot 0 served by a bulk-memory driver of the
# test's own (tests/kernel/test_pccard_sram.cpp); then its file holds what
# was written and erased (check_sram_card.py).
set(pccard_sram ${CMAKE_CURRENT_BINARY_DIR}/pccard_sram.img)
set(pccard_sram_unknown ${CMAKE_CURRENT_BINARY_DIR}/pccard_sram_unknown.img)
add_test(NAME pccard_sram_image
         COMMAND ${Python3_EXECUTABLE} -c
                 "[open(f, 'wb').write(b'\\xa5' * 65536) for f in ('${pccard_sram}', '${pccard_sram_unknown}')]")
set_tests_properties(pccard_sram_image PROPERTIES FIXTURES_SETUP pccard_sram LABELS boot)
tamro_boot_test(pccard_sram_card_run CLOSING
  EXPECT "^pccard: SRAM card served by a bulk-memory driver: [0-9]+ requests$"
         "^ktest: pccard_sram_card_through_a_bulk_memory_driver ok$"
  ABSENT "Oops" "FAILED"
  ARGS --max-seconds 30 --serial none --card 0:sram=${pccard_sram} ${TAMRO_KERNEL_TEST_IMAGE} ktest=pccard_sram kcardd=off)
set_tests_properties(pccard_sram_card_run PROPERTIES FIXTURES_REQUIRED pccard_sram FIXTURES_SETUP pccard_sram_run)
add_test(NAME pccard_sram_card_file_checked
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/check_sram_card.py ${pccard_sram})
set_tests_properties(pccard_sram_card_file_checked PROPERTIES FIXTURES_REQUIRED pccard_sram_run LABELS boot)

# A card no row of the card database names (the SRAM card: memory, no
# version strings or codes the database knows): kcardd identifies nothing
# and binds nothing, and the boot goes on.
tamro_boot_test(pccard_unknown_card_binds_nothing STATUS 3
  EXPECT "^initializing socket 0$" "^cs: memory probe 0x0d0000-0x0dffff: clean\\.$"
         "^Kernel panic: I have no root and I want to scream$"
  ABSENT "Oops" "^socket 0:" "^bind '" "get dev info"
  ARGS --max-seconds 8 --card 0:sram=${pccard_sram_unknown},ro ${TAMRO_KERNEL_IMAGE})
set_tests_properties(pccard_unknown_card_binds_nothing PROPERTIES FIXTURES_REQUIRED pccard_sram)
