# Read by ctest (a test folder's TEST_INCLUDE_FILES, written by gtest_suites in tests/): lists the
# GoogleTest program EXE's suites and adds one test PREFIX<suite> a suite, which runs the suite's
# cases in one process. A program that does not list (not built yet) adds one test that fails.
execute_process(COMMAND "${EXE}" --gtest_list_tests OUTPUT_VARIABLE listing RESULT_VARIABLE status
                ERROR_QUIET)
if(NOT status EQUAL 0)
  add_test("${PREFIX}list_tests" "${EXE}" --gtest_list_tests)
  set_tests_properties("${PREFIX}list_tests" PROPERTIES LABELS gtest)
  return()
endif()
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  if(line MATCHES "^([A-Za-z0-9_/]+)\\.( |$)")
    set(name "${PREFIX}${CMAKE_MATCH_1}")
    add_test("${name}" "${EXE}" "--gtest_filter=${CMAKE_MATCH_1}.*")
    set_tests_properties("${name}" PROPERTIES LABELS gtest RESOURCE_GROUPS processors:1)
  endif()
endforeach()
