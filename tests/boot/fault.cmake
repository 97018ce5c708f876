# A kernel load from an unmapped user address outside the copy routines
# (the test image does one when asked by a boot word): the paging-request
# line, then the oops report naming the fault handler; the machine stays
# halted until the time limit.
tamro_boot_test(fault_kernel_paging_request_oops STATUS 3
  EXPECT "^Unable to handle kernel paging request at virtual address 00500040, epc == [0-9a-f]{8}, ra == [0-9a-f]{8}$"
         "Oops.*fault\\.c:do_page_fault.*153"
  ABSENT "fault: unmapped load went through" "passed, "
  ARGS --max-seconds 30 ${TAMRO_KERNEL_TEST_IMAGE} fault_oops=1 ktest=fault_oops_on_request)
