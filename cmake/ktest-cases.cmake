# Writes the ctest entries of the test image's cases into OUT, for ctest to
# include: ktest.FILE for the KTEST(NAME) and KTEST_EARLY(NAME) cases of
# each KTEST_DIR/test_FILE.cpp together and user.NAME for every program
# t_*.c of PROGRAM_DIR, each judged by CHECK from the log LOG of the one run
# that FIXTURE sets up. OUT changes only when the list does, so editing a
# test never reconfigures anything. One entry per file, not per case:
# ctest starts entries one at a time (about 5 ms each, whatever -j says),
# and 600 verdicts kept its loop from starting anything else for 3 s. Each
# carries a high COST, so they start as soon as the run is in, while the
# long entries still run, rather than in a row at the end.
file(GLOB sources ${KTEST_DIR}/*.cpp)
file(GLOB programs ${PROGRAM_DIR}/t_*.c)
set(text "")
function(add_verdict test)
  string(REPLACE ";" " " cases "${ARGN}")
  string(APPEND text "add_test([==[${test}]==] sh [==[${CHECK}]==] [==[${LOG}]==] ${cases})\n"
                     "set_tests_properties([==[${test}]==] PROPERTIES FIXTURES_REQUIRED ${FIXTURE} LABELS ktest COST 20)\n")
  set(text "${text}" PARENT_SCOPE)
endfunction()
foreach(src ${sources})
  file(STRINGS ${src} lines REGEX "^KTEST(_EARLY)?\\([A-Za-z0-9_]+\\)")
  set(names)
  foreach(line ${lines})
    string(REGEX REPLACE "^KTEST(_EARLY)?\\(([A-Za-z0-9_]+)\\).*" "\\2" name "${line}")
    list(APPEND names ${name})
  endforeach()
  if(names)
    get_filename_component(stem ${src} NAME_WE)
    string(REGEX REPLACE "^test_" "" stem ${stem})
    add_verdict(ktest.${stem} ${names})
  endif()
endforeach()
foreach(src ${programs})
  get_filename_component(name ${src} NAME_WE)
  add_verdict(user.${name} ${name})
endforeach()
file(WRITE ${OUT}.new "${text}")
file(COPY_FILE ${OUT}.new ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.new)
