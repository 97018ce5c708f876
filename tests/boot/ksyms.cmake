# The exported-symbol table of the product image against the image's own
# symbols (check_ksyms.py): each record is a real symbol of that name.
add_test(NAME kernel_exports_are_real_symbols
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/check_ksyms.py ${TAMRO_NM} ${TAMRO_KERNEL_IMAGE})
set_tests_properties(kernel_exports_are_real_symbols PROPERTIES LABELS boot
                     PASS_REGULAR_EXPRESSION "ksyms: [0-9]+ exported symbols")
