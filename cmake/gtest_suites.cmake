# Run after a test program is linked: lists its test suites and writes one
# CTest test per suite (--gtest_filter=Suite.*) into CTEST_FILE.
#
# One process a suite instead of one a case: a sanitizer build's program
# takes about a second of CPU just to start, which one test case a process
# paid nearly a thousand times over.
#
# Inputs: TEST_EXECUTABLE, TEST_PREFIX (the program's name), CTEST_FILE,
# TEST_TIMEOUT (seconds), WORKING_DIR.
execute_process(
  COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE listing_err
  RESULT_VARIABLE rc
  TIMEOUT 120)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${TEST_EXECUTABLE} --gtest_list_tests failed (${rc}):\n${listing}\n${listing_err}")
endif()

string(REPLACE "\n" ";" lines "${listing}")
set(out "")
foreach(line IN LISTS lines)
  # Suite lines start in the first column and end in '.', possibly followed
  # by a comment naming a type parameter; case lines are indented.
  if(line MATCHES "^([A-Za-z_][A-Za-z0-9_/]*)\\.( *#.*)?$")
    set(suite "${CMAKE_MATCH_1}")
    string(APPEND out
      "add_test([==[${suite}]==] [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${suite}.*]==])\n"
      "set_tests_properties([==[${suite}]==] PROPERTIES TIMEOUT ${TEST_TIMEOUT} WORKING_DIRECTORY [==[${WORKING_DIR}]==] LABELS [==[${TEST_PREFIX}]==])\n")
  endif()
endforeach()
file(WRITE "${CTEST_FILE}" "${out}")
