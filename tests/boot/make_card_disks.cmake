# Makes the first of IMAGES with make_card_disk.py and copies it to the
# others (one file per drive: two drives may not share one).
list(POP_FRONT IMAGES first)
execute_process(COMMAND ${PYTHON} ${SCRIPT} ${first} RESULT_VARIABLE rc ERROR_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "make_card_disk.py ${first}: ${rc}")
endif()
foreach(image ${IMAGES})
  file(COPY_FILE ${first} ${image})
endforeach()
