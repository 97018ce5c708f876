# Damaged wait queues and semaphores on the test image: the diagnosis names
# the magic found and the one expected, then the forced oops stops the
# machine (the run ends at the time limit) before anything is linked.
set(WQ_HEX "[0-9a-f]+")
function(wait_bad_magic kind)
  tamro_boot_test(boot_wait_bad_magic_${kind} STATUS 3
    EXPECT ${ARGN}
           "^Unable to handle kernel paging request at virtual address 00000000, "
           "^Oops"
    ABSENT "went through" "passed, "
    ARGS --max-seconds 30 ${TAMRO_KERNEL_TEST_IMAGE} wq_bug=${kind} ktest=wait_bad_magic_on_request)
endfunction()

wait_bad_magic(head "^bad magic ${WQ_HEX} \\(should be ${WQ_HEX}, creator ${WQ_HEX}\\), wq bug, forcing oops\\.$")
wait_bad_magic(entry "^bad magic 12345678 \\(should be ${WQ_HEX}\\), wq bug, forcing oops\\.$")
wait_bad_magic(sem "^bad magic ${WQ_HEX} \\(should be ${WQ_HEX}\\), wq bug, forcing oops\\.$")
wait_bad_magic(rwsem "^bad magic 0 \\(should be ${WQ_HEX}\\), wq bug, forcing oops\\.$")
