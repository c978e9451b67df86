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

# CTest reads this file with no policies set; the functions below keep these.
cmake_policy(VERSION 3.20)

function(corvane_group_tests_impl)
  cmake_parse_arguments(ARG "" "EXECUTABLE;LIST_FILE;WORKING_DIR;CTEST_FILE;SOLO_LIST;TIMEOUT;DISCOVERY_TIMEOUT;COUNT_FILE;GROUP_TESTS"
                        "ENVIRONMENT;LABELS" ${ARGN})
  if(ARG_LIST_FILE)
    # The tests of one object library of a shared program
    # (corvane_list_test_program_impl below).
    file(READ "${ARG_LIST_FILE}" output)
  else()
    execute_process(
      COMMAND "${ARG_EXECUTABLE}" --gtest_list_tests
      WORKING_DIRECTORY "${ARG_WORKING_DIR}"
      TIMEOUT ${ARG_DISCOVERY_TIMEOUT}
      OUTPUT_VARIABLE output
      RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "Listing the tests of ${ARG_EXECUTABLE} failed (${result}):\n${output}")
    endif()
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
      # Another object library of the same program has tests in this suite
      # (corvane_list_test_program_impl): its entries name their tests.
      set("shared_${skey}" FALSE)
      if(line MATCHES "# shared$")
        set("shared_${skey}" TRUE)
      endif()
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
    set(grouped_tests)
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
      elseif(ARG_GROUP_TESTS EQUAL 0)
        # No groups: every test is an entry of its own.
        set("solo_${key}" 1)
        list(APPEND alone "${test}")
      else()
        math(EXPR grouped "${grouped} + 1")
        list(APPEND grouped_tests "${suite}.${test}")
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
      if(shared_${skey})
        list(APPEND pack_suites ${grouped_tests})
      else()
        list(APPEND pack_suites "${suite}.*")
      endif()
      if(alone AND NOT shared_${skey})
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

# Run by CTest for a program that several corvane_test object libraries share:
# lists its tests with the source file of each (GoogleTest's JSON listing) and
# writes, for each object library the map names ("NAME FILE" per line), the
# tests of its files in the form of --gtest_list_tests (LIST_DIR/NAME.list).
# A test whose file no library names stops CTest: no entry would run it. Two
# libraries may have tests in one suite when they share its fixture class
# (GoogleTest refuses two classes of one suite name when the suite runs).
function(corvane_list_test_program_impl)
  cmake_parse_arguments(ARG "" "EXECUTABLE;WORKING_DIR;SOURCE_DIR;MAP;LIST_DIR;DISCOVERY_TIMEOUT" "" ${ARGN})
  file(MAKE_DIRECTORY "${ARG_LIST_DIR}")
  set(json "${ARG_LIST_DIR}/tests.json")
  file(REMOVE "${json}")
  execute_process(
    COMMAND "${ARG_EXECUTABLE}" --gtest_list_tests "--gtest_output=json:${json}"
    WORKING_DIRECTORY "${ARG_WORKING_DIR}"
    TIMEOUT ${ARG_DISCOVERY_TIMEOUT}
    OUTPUT_VARIABLE output
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0 OR NOT EXISTS "${json}")
    message(FATAL_ERROR "Listing the tests of ${ARG_EXECUTABLE} failed (${result}):\n${output}")
  endif()

  set(owners)
  file(STRINGS "${ARG_MAP}" map_lines)
  foreach(line IN LISTS map_lines)
    if(line MATCHES "^([^ ]+) (.+)$")
      string(MAKE_C_IDENTIFIER "${CMAKE_MATCH_2}" fkey)
      set("owner_${fkey}" "${CMAKE_MATCH_1}")
      if(NOT CMAKE_MATCH_1 IN_LIST owners)
        list(APPEND owners "${CMAKE_MATCH_1}")
        set("text_${CMAKE_MATCH_1}" "")
      endif()
    endif()
  endforeach()

  # The listing as GoogleTest 1.12 writes it: a suite's "name" at six spaces,
  # a test's "name" and "file" at ten.
  # Brackets and semicolons would split or join CMake's list items; names hold none.
  file(READ "${json}" text)
  string(REGEX REPLACE "[][;]" " " text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(suite)
  set(test)
  set(total)
  set(seen 0)
  set(strays)
  set(suites)
  foreach(line IN LISTS lines)
    if(NOT total AND line MATCHES "^  \"tests\": ([0-9]+),$")
      set(total ${CMAKE_MATCH_1})
    elseif(line MATCHES "^      \"name\": \"(.*)\",?$")
      string(REPLACE "\\/" "/" suite "${CMAKE_MATCH_1}")
    elseif(line MATCHES "^          \"name\": \"(.*)\",?$")
      string(REPLACE "\\/" "/" test "${CMAKE_MATCH_1}")
    elseif(line MATCHES "^          \"file\": \"(.*)\",?$")
      string(REPLACE "\\/" "/" file "${CMAKE_MATCH_1}")
      # A file named by its full path (no prefix map) counts as well.
      if(file MATCHES "^/")
        file(RELATIVE_PATH file "${ARG_SOURCE_DIR}" "${file}")
      endif()
      string(MAKE_C_IDENTIFIER "${file}" fkey)
      math(EXPR seen "${seen} + 1")
      if(NOT DEFINED "owner_${fkey}")
        list(APPEND strays "${suite}.${test} (${file})")
        continue()
      endif()
      set(owner "${owner_${fkey}}")
      string(MAKE_C_IDENTIFIER "${suite}" skey)
      list(APPEND "tests_${owner}_${skey}" "${test}")
      if(NOT DEFINED "owners_${skey}")
        list(APPEND suites "${suite}")
        set("owners_${skey}")
      endif()
      if(NOT owner IN_LIST "owners_${skey}")
        list(APPEND "owners_${skey}" "${owner}")
      endif()
    endif()
  endforeach()
  if(NOT total OR NOT seen EQUAL total)
    message(FATAL_ERROR "Could not read the test list of ${ARG_EXECUTABLE} (${seen} of ${total} tests): ${json}")
  endif()
  if(strays)
    list(JOIN strays "\n  " strays)
    message(FATAL_ERROR "Tests of ${ARG_EXECUTABLE} whose file no corvane_test names:\n  ${strays}")
  endif()
  # Each library's tests, suite by suite in the program's order; a suite that
  # another library has tests in too is marked, and its entries name their
  # tests instead of the whole suite.
  foreach(suite IN LISTS suites)
    string(MAKE_C_IDENTIFIER "${suite}" skey)
    list(LENGTH "owners_${skey}" shared)
    foreach(owner IN LISTS "owners_${skey}")
      if(shared GREATER 1)
        string(APPEND "text_${owner}" "${suite}.  # shared\n")
      else()
        string(APPEND "text_${owner}" "${suite}.\n")
      endif()
      foreach(test IN LISTS "tests_${owner}_${skey}")
        string(APPEND "text_${owner}" "  ${test}\n")
      endforeach()
    endforeach()
  endforeach()
  foreach(owner IN LISTS owners)
    file(WRITE "${ARG_LIST_DIR}/${owner}.list" "${text_${owner}}")
  endforeach()
  file(WRITE "${ARG_LIST_DIR}/stamp" "")
endfunction()
