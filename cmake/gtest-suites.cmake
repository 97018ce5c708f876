# Writes OUT, the ctest entries of the GoogleTest program EXE: one entry per
# test suite (Suite or Prefix/Suite), running that suite's cases in one
# process. ctest starts its entries one at a time (a fork of itself each,
# about 4 ms here), so an entry per case cost the suite more in starts than
# the cases take; every case still runs and a failure still names it.
# ENV is the entries' environment (one NAME=VALUE).
execute_process(COMMAND ${EXE} --gtest_list_tests
                OUTPUT_VARIABLE listing RESULT_VARIABLE rc ERROR_VARIABLE err TIMEOUT 60)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${EXE} --gtest_list_tests failed (${rc}): ${err}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(text "")
foreach(line ${lines})
  # a suite line is "Name." (with "  # TypeParam = ..." for typed suites)
  if(line MATCHES "^([A-Za-z0-9_/]+)\\.( .*)?$")
    set(suite ${CMAKE_MATCH_1})
    string(APPEND text
      "add_test([==[${suite}]==] [==[${EXE}]==] [==[--gtest_filter=${suite}.*]==])\n"
      "set_tests_properties([==[${suite}]==] PROPERTIES ENVIRONMENT [==[${ENV}]==] LABELS host\n"
      "  SKIP_REGULAR_EXPRESSION [==[\\[  PASSED  \\] 0 tests]==])\n")
  endif()
endforeach()
file(WRITE ${OUT}.new "${text}")
file(COPY_FILE ${OUT}.new ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.new)
