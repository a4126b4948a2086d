# CTest entries for a GoogleTest program: one entry per test suite, which runs
# the suite's cases in one process, and one entry per case for the suites
# named in PER_CASE (cases that take seconds each, so ctest can spread them).
# A sanitized test process costs most of a second to start, so the many short
# cases of a suite share one.
#
#   tidewick_gtest_suites(TARGET
#     [SUITES regex]            only the suites whose name matches
#     [EXCLUDE_SUITES regex]    not the suites whose name matches
#     [PER_CASE suite...]       these suites get an entry per case
#     [PROPERTIES name value...])
#
# The cases are listed when ctest runs (the program's --gtest_list_tests), as
# gtest_discover_tests does with DISCOVERY_MODE PRE_TEST. Entries are named
# "program:Suite.*" and "program:Suite.Case".
set(_tidewick_gtest_suites_script "${CMAKE_CURRENT_LIST_DIR}/GTestSuitesList.cmake")

function(tidewick_gtest_suites target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "SUITES;EXCLUDE_SUITES" "PER_CASE;PROPERTIES")
  get_property(count TARGET ${target} PROPERTY TIDEWICK_GTEST_SUITES_CALLS)
  if(NOT count)
    set(count 0)
  endif()
  math(EXPR next "${count} + 1")
  set_property(TARGET ${target} PROPERTY TIDEWICK_GTEST_SUITES_CALLS ${next})

  set(base "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites${count}")
  set(settings "${base}_settings.cmake")
  set(tests "${base}_tests.cmake")
  # The settings, written at generation time: program path, filters, properties.
  set(content "set(program [==[$<TARGET_FILE:${target}>]==])\n")
  string(APPEND content "set(working_directory [==[${CMAKE_CURRENT_BINARY_DIR}]==])\n")
  string(APPEND content "set(tests_file [==[${tests}]==])\n")
  string(APPEND content "set(suites [==[${arg_SUITES}]==])\n")
  string(APPEND content "set(exclude_suites [==[${arg_EXCLUDE_SUITES}]==])\n")
  string(APPEND content "set(per_case [==[${arg_PER_CASE}]==])\n")
  string(APPEND content "set(properties [==[${arg_PROPERTIES}]==])\n")
  file(GENERATE OUTPUT "${settings}" CONTENT "${content}")

  set(include_file "${base}_include.cmake")
  file(WRITE "${include_file}"
    "include([==[${settings}]==])\n"
    "if(NOT EXISTS [==[${tests}]==] OR \"\${program}\" IS_NEWER_THAN [==[${tests}]==] OR\n"
    "   [==[${settings}]==] IS_NEWER_THAN [==[${tests}]==] OR\n"
    "   [==[${_tidewick_gtest_suites_script}]==] IS_NEWER_THAN [==[${tests}]==])\n"
    "  include([==[${_tidewick_gtest_suites_script}]==])\n"
    "endif()\n"
    "include([==[${tests}]==])\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()
