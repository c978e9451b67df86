# Run by CTest before the tests (see corvane_register_tests in BuildSpeed.cmake):
# lists the tests of one GoogleTest program and writes the CTest entries that
# run them, one process per entry. Whole suites, in the program's order, share
# an entry while it holds no more than GROUP_TESTS tests; a larger suite is an
# entry of its own. The tests that cmake/solo_tests.txt names run as entries of
# their own: the long ones so that they run beside the rest, the others because
# they need a process of their own. An entry's COST is the seconds the list
# gives it, or one per test of a group, so that CTest starts the costliest
# entries first. A group is named by its suites ("SuiteA.*:SuiteB.*", the
# positive part of its filter).
#
# A group's output names every test that failed ("[  FAILED  ] Suite.Test").
# A test that skips fails its group: the tests here do not skip.

function(corvane_group_tests_impl)
  cmake_parse_arguments(ARG "" "EXECUTABLE;WORKING_DIR;CTEST_FILE;SOLO_LIST;TIMEOUT;DISCOVERY_TIMEOUT;COUNT_FILE;GROUP_TESTS"
                        "ENVIRONMENT;LABELS" ${ARGN})
  execute_process(
    COMMAND "${ARG_EXECUTABLE}" --gtest_list_tests
    WORKING_DIRECTORY "${ARG_WORKING_DIR}"
    TIMEOUT ${ARG_DISCOVERY_TIMEOUT}
    OUTPUT_VARIABLE output
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "Listing the tests of ${ARG_EXECUTABLE} failed (${result}):\n${output}")
  endif()

  # Tests that run alone, "SECONDS NAME" per line.
  set(solo_names)
  if(EXISTS "${ARG_SOLO_LIST}")
    file(STRINGS "${ARG_SOLO_LIST}" solo_lines REGEX "^[0-9]")
    foreach(line IN LISTS solo_lines)
      string(REGEX MATCH "^([0-9.]+)[ \t]+([^ \t]+)" _ "${line}")
      list(APPEND solo_names "${CMAKE_MATCH_2}")
      string(MAKE_C_IDENTIFIER "${CMAKE_MATCH_2}" key)
      set("solo_${key}" "${CMAKE_MATCH_1}")
    endforeach()
  endif()

  # Names of suites and tests hold no brackets or semicolons; parameter values
  # in the comments may, and would split CMake's lists in the wrong places.
  string(REGEX REPLACE "[][;]" " " output "${output}")
  string(REPLACE "\n" ";" lines "${output}")

  set(suites)
  set(suite)
  set(count 0)
  foreach(line IN LISTS lines)
    if(line MATCHES "gtest_main\\.cc" OR line STREQUAL "")
      continue()
    endif()
    if(NOT line MATCHES "^  ")
      string(REGEX REPLACE "\\.( *#.*)?$" "" suite "${line}")
      string(MAKE_C_IDENTIFIER "${suite}" skey)
      list(APPEND suites "${suite}")
      set("tests_${skey}")
    else()
      string(STRIP "${line}" test)
      string(REGEX REPLACE " +#.*" "" test "${test}")
      list(APPEND "tests_${skey}" "${test}")
      math(EXPR count "${count} + 1")
    endif()
  endforeach()

  set(common "WORKING_DIRECTORY [==[${ARG_WORKING_DIR}]==] TIMEOUT ${ARG_TIMEOUT}")
  list(JOIN ARG_ENVIRONMENT ";" env)
  set(env " ENVIRONMENT [==[${env}]==]")
  set(labels "")
  if(ARG_LABELS)
    list(JOIN ARG_LABELS ";" joined)
    set(labels " LABELS [==[${joined}]==]")
  endif()
  set(pack_suites)
  set(pack_excluded)
  set(pack_count 0)
  # One entry for the suites gathered so far, named by its filter's suites.
  macro(corvane_flush_group)
    if(pack_count GREATER 0)
      list(JOIN pack_suites ":" name)
      set(filter "${name}")
      if(pack_excluded)
        list(JOIN pack_excluded ":" excluded)
        string(APPEND filter "-${excluded}")
      endif()
      string(APPEND script
        "add_test([==[${name}]==] [==[${ARG_EXECUTABLE}]==] [==[--gtest_filter=${filter}]==])\n"
        "set_tests_properties([==[${name}]==] PROPERTIES ${common} COST ${pack_count}"
        " FAIL_REGULAR_EXPRESSION [==[\\[  SKIPPED \\] [0-9]+ test]==]${labels}${env})\n")
    endif()
    set(pack_suites)
    set(pack_excluded)
    set(pack_count 0)
  endmacro()
  set(script "")
  foreach(suite IN LISTS suites)
    string(MAKE_C_IDENTIFIER "${suite}" skey)
    set(alone)
    set(grouped 0)
    set(disabled_suite FALSE)
    if(suite MATCHES "^DISABLED_|/DISABLED_")
      set(disabled_suite TRUE)
    endif()
    foreach(test IN LISTS "tests_${skey}")
      string(MAKE_C_IDENTIFIER "${suite}.${test}" key)
      if(disabled_suite OR test MATCHES "^DISABLED_")
        continue()
      elseif(DEFINED "solo_${key}")
        list(APPEND alone "${test}")
      else()
        math(EXPR grouped "${grouped} + 1")
      endif()
    endforeach()
    foreach(test IN LISTS alone)
      string(MAKE_C_IDENTIFIER "${suite}.${test}" key)
      set(name "${suite}.${test}")
      string(APPEND script
        "add_test([==[${name}]==] [==[${ARG_EXECUTABLE}]==] [==[--gtest_filter=${name}]==])\n"
        "set_tests_properties([==[${name}]==] PROPERTIES ${common} COST ${solo_${key}}"
        " SKIP_REGULAR_EXPRESSION [==[\\[  SKIPPED \\]]==]${labels}${env})\n")
    endforeach()
    if(grouped GREATER 0)
      # Whole suites join the entry being filled as long as it then holds
      # no more than GROUP_TESTS tests (a larger suite makes an entry alone).
      math(EXPR total "${pack_count} + ${grouped}")
      if(pack_count GREATER 0 AND total GREATER ARG_GROUP_TESTS)
        corvane_flush_group()
      endif()
      list(APPEND pack_suites "${suite}.*")
      if(alone)
        list(TRANSFORM alone PREPEND "${suite}.")
        list(APPEND pack_excluded ${alone})
      endif()
      math(EXPR pack_count "${pack_count} + ${grouped}")
    endif()
  endforeach()
  corvane_flush_group()
  file(WRITE "${ARG_CTEST_FILE}" "${script}")
  if(ARG_COUNT_FILE)
    file(WRITE "${ARG_COUNT_FILE}" "${count}\n")
  endif()
endfunction()
