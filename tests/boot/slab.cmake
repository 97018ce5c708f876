# Bad kfree calls on the test image: the report, then the slab allocator's
# BUG stop, before any free list is touched (the run then ends at the time
# limit).
function(slab_bad_free kind message)
  tamro_boot_test(boot_slab_bad_free_${kind} STATUS 3
    EXPECT "^${message}$"
           "^kernel BUG at slab\\.c:[0-9]+!$"
    ABSENT "slab: ${kind} free went through" "passed, "
    ARGS --max-seconds 30 ${TAMRO_KERNEL_TEST_IMAGE} slab_bug=${kind} ktest=slab_bad_free_on_request)
endfunction()

slab_bad_free(double "kmem_free: Either bad obj addr or double free \\(objp=[0-9a-f]+, name=size-32\\)")
slab_bad_free(never "kfree: Bad obj [0-9a-f]+")
slab_bad_free(inside "kmem_free: Either bad obj addr or double free \\(objp=[0-9a-f]+, name=size-128\\)")
