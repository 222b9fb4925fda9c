# Writes a CTest file with one test per GoogleTest suite of an executable.
# Run after each link (see tavlo_add_tests): a process per suite instead of a
# process per test case, because starting a sanitizer build's test executable
# costs seconds of processor time of its own.
#   -D TEST_EXE=<executable> -D CTEST_FILE=<output> -D PREFIX=<name prefix>
#   -D TEST_ENV=<environment list>
execute_process(COMMAND "${TEST_EXE}" --gtest_list_tests
                OUTPUT_VARIABLE listing RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  file(REMOVE "${CTEST_FILE}")
  message(FATAL_ERROR "listing the tests of ${TEST_EXE} failed (${rc}): ${err}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(script "")
foreach(line IN LISTS lines)
  # A suite line starts in the first column and ends with its dot (a typed or
  # parameterised suite's line goes on with a comment).
  if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    set(suite "${CMAKE_MATCH_1}")
    if(suite MATCHES "^DISABLED_|/DISABLED_")
      continue()
    endif()
    string(APPEND script "add_test([==[${PREFIX}${suite}]==] [==[${TEST_EXE}]==] [==[--gtest_filter=${suite}.*]==])\n")
    string(APPEND script "set_tests_properties([==[${PREFIX}${suite}]==] PROPERTIES ENVIRONMENT [==[${TEST_ENV}]==])\n")
  endif()
endforeach()
file(WRITE "${CTEST_FILE}" "${script}")
