# Writes the ctest entries of the test image's cases into OUT, for ctest to
# include: ktest.NAME for every KTEST(NAME) or KTEST_EARLY(NAME) in KTEST_DIR/*.cpp and user.NAME
# for every program t_*.c of PROGRAM_DIR, each judged by CHECK from the log
# LOG of the one run that FIXTURE sets up. OUT changes only when the list
# does, so editing a test never reconfigures anything. Each carries a high
# COST: ctest starts its entries one at a time (about 4 ms each), so the
# 700 verdicts are started as soon as the run is in, while the long entries
# still run, rather than in a row at the end.
file(GLOB sources ${KTEST_DIR}/*.cpp)
file(GLOB programs ${PROGRAM_DIR}/t_*.c)
set(cases)
foreach(src ${sources})
  file(STRINGS ${src} lines REGEX "^KTEST(_EARLY)?\\([A-Za-z0-9_]+\\)")
  foreach(line ${lines})
    string(REGEX REPLACE "^KTEST(_EARLY)?\\(([A-Za-z0-9_]+)\\).*" "ktest.\\2:\\2" entry "${line}")
    list(APPEND cases ${entry})
  endforeach()
endforeach()
foreach(src ${programs})
  get_filename_component(name ${src} NAME_WE)
  list(APPEND cases user.${name}:${name})
endforeach()
set(text "")
foreach(entry ${cases})
  string(REPLACE ":" ";" parts ${entry})
  list(GET parts 0 test)
  list(GET parts 1 case)
  string(APPEND text "add_test([==[${test}]==] sh [==[${CHECK}]==] [==[${LOG}]==] ${case})\n"
                     "set_tests_properties([==[${test}]==] PROPERTIES FIXTURES_REQUIRED ${FIXTURE} LABELS ktest COST 20)\n")
endforeach()
file(WRITE ${OUT}.new "${text}")
file(COPY_FILE ${OUT}.new ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.new)
