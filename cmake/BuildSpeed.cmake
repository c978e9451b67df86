# Build speed settings. Included at the end of Corvane.cmake, after the global
# compile options, so that they reach every target that corvane_library,
# corvane_test and corvane_fuzz_target make, in every folder.

# A faster linker when one is installed (scripts/setup.sh installs mold): the
# test executables link the whole engine with sanitizers and debug info.
# CORVANE_LINKER=default keeps the compiler's own choice.
set(CORVANE_LINKER auto CACHE STRING "Linker: auto (mold, else lld, else the default), mold, lld, gold, bfd or default")
if(CORVANE_LINKER STREQUAL "auto")
  include(CheckLinkerFlag)
  foreach(linker mold lld)
    string(TOUPPER ${linker} upper)
    check_linker_flag(CXX -fuse-ld=${linker} CORVANE_HAVE_${upper})
    if(CORVANE_HAVE_${upper})
      add_link_options(-fuse-ld=${linker})
      break()
    endif()
  endforeach()
elseif(NOT CORVANE_LINKER STREQUAL "default")
  add_link_options(-fuse-ld=${CORVANE_LINKER})
endif()

# Static libraries are thin archives: they name their object files instead of
# holding a second copy of them, which keeps some 160 MB of the sanitized
# build folder off the disk (the objects stay where they are for the links).
foreach(lang C CXX)
  set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
endforeach()

# Debug info: "full" (-g) or "lines" (-g1: function names and line tables,
# which is all that sanitizer reports and stack traces show). CI asks for
# "lines": full debug info makes every compile and link markedly slower.
set(CORVANE_DEBUG_INFO full CACHE STRING "Debug info of the configurations that have it: full (-g) or lines (-g1)")
set_property(CACHE CORVANE_DEBUG_INFO PROPERTY STRINGS full lines)
if(CORVANE_DEBUG_INFO STREQUAL "lines")
  add_compile_options($<$<CONFIG:Debug,RelWithDebInfo>:-g1>)
elseif(NOT CORVANE_DEBUG_INFO STREQUAL "full")
  message(FATAL_ERROR "CORVANE_DEBUG_INFO must be full or lines, not '${CORVANE_DEBUG_INFO}'")
endif()

# The sanitizer build optimises for debugging (-Og) instead of -O2: it
# compiles in well under two thirds of the time, the tests take no longer
# (they wait on processes and files more than they compute), and sanitizer
# reports keep every frame.
if(CORVANE_SANITIZE)
  add_compile_options($<$<CONFIG:RelWithDebInfo,Release>:-Og>)
endif()

# AddressSanitizer's stack-use-after-return check is off at run time unless
# ASAN_OPTIONS asks for detect_stack_use_after_return=1, which no test does;
# yet both compilers instrument every function with a local array or a local
# whose address is taken for it by default (a fake-frame call at entry and
# exit). Leaving that code out checks exactly what was checked before and
# compiles a sanitized unit in about a tenth less CPU time.
if(CORVANE_SANITIZE)
  include(CheckCXXCompilerFlag)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    set(corvane_no_uar -fsanitize-address-use-after-return=never)
  else()
    set(corvane_no_uar --param=asan-use-after-return=0)
  endif()
  set(CMAKE_REQUIRED_FLAGS -fsanitize=address)
  set(CMAKE_REQUIRED_LINK_OPTIONS -fsanitize=address)
  check_cxx_compiler_flag(${corvane_no_uar} CORVANE_HAVE_NO_UAR)
  unset(CMAKE_REQUIRED_FLAGS)
  unset(CMAKE_REQUIRED_LINK_OPTIONS)
  if(CORVANE_HAVE_NO_UAR)
    add_compile_options(${corvane_no_uar})
  endif()
endif()

# Optimisation of the test programs' own sources; the libraries, that is the
# code under test, keep the options above. Under the sanitizers clang compiles
# a test source at -O0 in about 40 % less time than at -Og (which is -O1 for
# clang); g++ at -O0 is no faster than at -Og, so it keeps -Og.
if(CORVANE_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(corvane_test_opt_default -O0)
else()
  set(corvane_test_opt_default "")
endif()
set(CORVANE_TEST_OPT "${corvane_test_opt_default}" CACHE STRING
    "Optimisation option of the test programs' own sources (empty: that of the build)")

# The libraries whose code the tests run most keep the build's optimisation
# (-Og in the sanitizer build); the others compile with CORVANE_COLD_LIBRARY_OPT
# (by default the test sources' option, -O0 under clang), which costs about
# half the compiler's time of -Og and little in the tests, where their code
# runs briefly. The sanitizers are the same at both. The names are regular
# expressions over library names; the hot ones are those whose tests ran
# markedly longer with every library at -O0 (the disk and image code that moves
# and checks data, the main job's resizers and the test kit).
set(CORVANE_LIBRARY_HOT
  core_common core_codec.* core_platform_drvgate
  core_fdisk core_fdisk_ver2c core_fdisk_ver2c_devicemapper
  core_file_filesys core_file_filesys_ntfs core_file_filesys_extfs core_file_filesys_hfsplus
  core_resizer_library.* core_resizer_ntfs core_resizer_ext core_resizer_fat
  core_da_api_operation testing.*)
set(CORVANE_COLD_LIBRARY_OPT "${CORVANE_TEST_OPT}" CACHE STRING
    "Optimisation option of the libraries that CORVANE_LIBRARY_HOT does not name (empty: that of the build)")

# corvane_library_opt(TARGET): TARGET's optimisation (see CORVANE_LIBRARY_HOT).
function(corvane_library_opt target)
  foreach(pattern IN LISTS CORVANE_LIBRARY_HOT)
    if(target MATCHES "^(${pattern})$")
      return()
    endif()
  endforeach()
  target_compile_options(${target} PRIVATE ${CORVANE_COLD_LIBRARY_OPT})
endfunction()

# GoogleTest's and GoogleMock's headers and the standard headers the tests use
# most, precompiled once and force-included into every test source. It is off
# under a compiler cache: the compiler writes a different precompiled file on
# every build, so a cache shared between clones would never hit on a test
# source again. A test unit at -O0 spends about half its time on its headers.
if(CMAKE_CXX_COMPILER_LAUNCHER)
  set(corvane_pch_default OFF)
else()
  set(corvane_pch_default ON)
endif()
option(CORVANE_TEST_PCH "Precompile GoogleTest's and the standard headers for the tests" ${corvane_pch_default})
set(CORVANE_TEST_PCH_HEADERS
  <gtest/gtest.h> <gmock/gmock.h>
  <algorithm> <array> <chrono> <cstdint> <cstring> <filesystem> <fstream> <functional>
  <map> <memory> <optional> <random> <regex> <set> <sstream> <string> <thread> <vector>)

if(CORVANE_TESTS AND CORVANE_TEST_PCH)
  find_package(GTest REQUIRED)
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/corvane_test_pch.cpp CONTENT "// Owner of the tests' precompiled header.\n")
  add_library(corvane_test_pch OBJECT ${CMAKE_BINARY_DIR}/corvane_test_pch.cpp)
  target_link_libraries(corvane_test_pch PRIVATE GTest::gtest GTest::gmock)
  # The warning options too: -Wpedantic changes predefined macros, and a
  # precompiled header made without it is refused.
  target_compile_options(corvane_test_pch PRIVATE ${CORVANE_WARNINGS} ${CORVANE_TEST_OPT})
  target_precompile_headers(corvane_test_pch PRIVATE ${CORVANE_TEST_PCH_HEADERS})
endif()

# corvane_use_test_pch(TARGET): TARGET's sources start with the shared
# precompiled header.
function(corvane_use_test_pch target)
  if(TARGET corvane_test_pch)
    target_precompile_headers(${target} REUSE_FROM corvane_test_pch)
  endif()
endfunction()

# Test programs link as fixed-position executables (-no-pie). A sanitized test
# program carries hundreds of thousands of relative relocations (sanitizer
# metadata of every global, vtables, string tables) that the loader would
# otherwise apply at every start, about a third of a short test's time, and
# CTest starts one process per test. The program itself stays position
# independent.
include(CheckLinkerFlag)
check_linker_flag(CXX -no-pie CORVANE_HAVE_NO_PIE)

# corvane_fast_start(TARGET): a program that the tests start many times links
# as a fixed-position executable too, but only in the sanitized build, which
# only the tests run (some 0.09 CPU seconds less per start); every other
# build keeps it position independent, as a program handed to users should be.
function(corvane_fast_start target)
  if(CORVANE_SANITIZE AND CORVANE_HAVE_NO_PIE)
    target_link_options(${target} PRIVATE -no-pie)
  endif()
endfunction()

# corvane_test_program(TARGET): the speed settings of a test program.
function(corvane_test_program target)
  target_compile_options(${target} PRIVATE ${CORVANE_TEST_OPT})
  corvane_use_test_pch(${target})
  if(CORVANE_HAVE_NO_PIE)
    target_link_options(${target} PRIVATE -no-pie)
  endif()
endfunction()

# Fewer test programs: each links the engine's sanitized libraries, 6 to 9 CPU
# seconds a link, and a folder's tests seldom need a program of their own. With
# CORVANE_TEST_MERGE (the default) the tests of one part of the tree share a
# program, tests/tests_<part> in the build folder; a part is the first folder
# under core/ (core/fdisk, core/resizer, ...) or the top folder (processor,
# exe, testing). corvane_test(NAME ...) then makes NAME an object library: its
# folder may still add compile definitions and dependencies to it, and its
# CTest entries keep their names, labels, timeouts and working folder (the
# program's test list says which source file each test comes from). Building
# NAME alone compiles its sources; build tests_<part> to run them (an entry
# NAME_NOT_LINKED says so). A source file named by two tests of one part is
# compiled once.
#
# Tests whose sources change the whole process keep a program of their own:
# CORVANE_TEST_OWN_PROGRAM names them (a global test environment, a static
# initialiser that changes what other tests see). The ThreadSanitizer build
# keeps one program per test, which it runs by name.
if(CORVANE_TSAN)
  set(corvane_merge_default OFF)
else()
  set(corvane_merge_default ON)
endif()
option(CORVANE_TEST_MERGE "The tests of one part of the tree link into one program" ${corvane_merge_default})
set(CORVANE_TEST_OWN_PROGRAM
  # UseProgramResourcesInEveryTest: a global environment for every test
  processor_diskadm_callback_tests
  processor_diskadm_commit_tests
  # a static initialiser installs the number and message formats
  processor_format_tests
  # suite RefreshTest, another fixture of that name in core_fdisk_tests
  core_fdisk_ver2c_tests
)

# corvane_test_part(OUT_VAR): the part of the tree the calling folder's tests
# belong to ("core_fdisk", "processor").
function(corvane_test_part out_var)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" ";" parts "${rel}")
  list(GET parts 0 part)
  list(LENGTH parts count)
  if(part STREQUAL "core" AND count GREATER 1)
    list(GET parts 1 second)
    set(part core_${second})
  endif()
  set(${out_var} ${part} PARENT_SCOPE)
endfunction()

function(corvane_merged_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  corvane_test_part(part)
  set(program tests_${part})
  # Sources already compiled for another test of the part are not compiled again.
  get_property(claimed GLOBAL PROPERTY CORVANE_TEST_FILES_${part})
  set(kept)
  set(rels)
  foreach(source IN LISTS ARG_SOURCES)
    get_filename_component(path ${source} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    if(NOT path IN_LIST claimed)
      list(APPEND kept ${path})
      set_property(GLOBAL APPEND PROPERTY CORVANE_TEST_FILES_${part} ${path})
      file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${path})
      list(APPEND rels ${rel})
    endif()
  endforeach()
  corvane_test_batches(${name} sources ${kept})
  add_library(${name} OBJECT ${sources})
  corvane_test_sources_settings(${name})
  target_compile_options(${name} PRIVATE ${CORVANE_TEST_OPT})
  corvane_use_test_pch(${name})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} GTest::gtest GTest::gmock)
  get_property(parts GLOBAL PROPERTY CORVANE_TEST_PARTS)
  if(NOT parts)
    cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL corvane_make_test_programs)
  endif()
  if(NOT part IN_LIST parts)
    set_property(GLOBAL APPEND PROPERTY CORVANE_TEST_PARTS ${part})
  endif()
  set_property(GLOBAL APPEND PROPERTY CORVANE_TEST_MEMBERS_${part} ${name})
  # "NAME FILE" lines: which test a source file's tests belong to.
  foreach(rel IN LISTS rels)
    set_property(GLOBAL APPEND PROPERTY CORVANE_TEST_MAP_${part} "${name} ${rel}")
  endforeach()
  corvane_register_tests(${name} TIMEOUT ${ARG_TIMEOUT} LABELS ${ARG_LABELS} PROGRAM ${program})
endfunction()

# Called at the end of the top folder: one program per part, made of the
# object libraries of its tests, and the part's source map for CTest.
function(corvane_make_test_programs)
  find_package(GTest REQUIRED)
  get_property(parts GLOBAL PROPERTY CORVANE_TEST_PARTS)
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/tests/corvane_test_program.cpp
       CONTENT "// The tests come from the object libraries this program links.\n")
  foreach(part IN LISTS parts)
    set(program tests_${part})
    get_property(members GLOBAL PROPERTY CORVANE_TEST_MEMBERS_${part})
    get_property(map GLOBAL PROPERTY CORVANE_TEST_MAP_${part})
    add_executable(${program} ${CMAKE_BINARY_DIR}/tests/corvane_test_program.cpp)
    target_link_libraries(${program} PRIVATE ${members} GTest::gtest_main)
    set_target_properties(${program} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    if(CORVANE_HAVE_NO_PIE)
      target_link_options(${program} PRIVATE -no-pie)
    endif()
    list(JOIN map "\n" text)
    file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/tests/${program}.map CONTENT "${text}\n")
  endforeach()
endfunction()

# Test sources compile in batches: one translation unit includes several test
# files of the same program, so that the headers they share (GoogleTest, the
# engine's, the test kit's) are parsed and their inline code compiled once per
# batch instead of once per file. The batch files name the sources by their
# path from the repository root (an include folder of every test), so their
# text is the same in every clone and a compiler cache shared between clones
# still hits. Files of one batch share a translation unit: two of them must not
# define the same name in an anonymous namespace. CORVANE_TEST_BATCH=1
# compiles every test file on its own.
set(CORVANE_TEST_BATCH 8 CACHE STRING "Test source files compiled together as one translation unit (1: each on its own)")
if(NOT CORVANE_TEST_BATCH MATCHES "^[1-9][0-9]*$")
  message(FATAL_ERROR "CORVANE_TEST_BATCH must be a positive number, not '${CORVANE_TEST_BATCH}'")
endif()

# Test files that compile on their own, by their path from the repository
# root: each defines a file-local name that another file of its program
# defines too. A new file that clashes with a neighbour goes here.
set(CORVANE_TEST_ALONE
  core/common/registry/raw/tests/crash_test.cpp
  core/fdisk/tests/volume_test.cpp
  core/fdisk/tests/model_test.cpp
  core/fdisk/tests/hooked_refresh_test.cpp
  core/fdisk/tests/volholder_test.cpp
  core/fdisk/tests/locations_test.cpp
  core/fdisk/tests/windows_locations_test.cpp
  core/resizer/fat/tests/fat_volume_test.cpp
  core/resizer/ntfs/tests/ntfs_check_test.cpp
  core/resizer/ntfs/tests/ntfs_clean_test.cpp
  core/resizer/ntfs/tests/ntfs_format_test.cpp
  core/resizer/ntfs/tests/ntfs_label_test.cpp
  core/resizer/ntfs/tests/ntfs_hash_test.cpp
  core/resizer/ntfs/tests/ntfs_boot_test.cpp
  core/resizer/ntfs/tests/ntfs_resize_test.cpp
  core/resizer/ntfs/tests/ntfs_split_test.cpp
  exe/tests/engine_test.cpp
)

# corvane_test_batches(TARGET OUT_VAR SOURCES...): OUT_VAR receives what the test
# program TARGET compiles in place of SOURCES (see corvane_source_batches).
function(corvane_test_batches target out_var)
  corvane_source_batches(${target} result ${CORVANE_TEST_BATCH} CORVANE_TEST_ALONE "Test sources" ${ARGN})
  set(${out_var} ${result} PARENT_SCOPE)
endfunction()

# corvane_source_batches(TARGET OUT_VAR SIZE ALONE_LIST WHAT SOURCES...): OUT_VAR
# receives what TARGET compiles in place of SOURCES: batch files of up to SIZE
# sources each, in the order given, and as they are the sources outside the
# repository (generated ones), those that are not C++ source files and those
# that the list variable ALONE_LIST names. WHAT begins the batch files' first
# line ("Test sources").
function(corvane_source_batches target out_var size alone_list what)
  set(result)
  set(batch)
  set(batches)
  foreach(source IN LISTS ARGN)
    get_filename_component(path ${source} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${path})
    # An entry that ends in '/' names a folder: every file under it.
    set(alone FALSE)
    foreach(entry IN LISTS ${alone_list})
      if(rel STREQUAL entry OR (entry MATCHES "/$" AND rel MATCHES "^${entry}"))
        set(alone TRUE)
      endif()
    endforeach()
    if(size EQUAL 1 OR rel MATCHES "^\\.\\./" OR alone OR NOT path MATCHES "\\.(cpp|cc|cxx)$")
      list(APPEND result ${path})
    else()
      list(APPEND batch ${rel})
      list(LENGTH batch count)
      if(count EQUAL size)
        list(JOIN batch "," joined)
        list(APPEND batches "${joined}")
        set(batch)
      endif()
    endif()
  endforeach()
  if(batch)
    list(JOIN batch "," joined)
    list(APPEND batches "${joined}")
  endif()
  # Batch files of an earlier configure that are no longer made.
  file(GLOB stale ${CMAKE_CURRENT_BINARY_DIR}/${target}_batch*.cpp)
  set(index 0)
  foreach(joined IN LISTS batches)
    string(REPLACE "," ";" members "${joined}")
    list(LENGTH members count)
    if(count EQUAL 1)
      list(APPEND result ${PROJECT_SOURCE_DIR}/${members})
    else()
      string(CONCAT text "// ${what} of ${target} compiled as one translation unit (made by CMake).\n"
               "// Two of them define the same file-local name? Add one to ${alone_list} in cmake/BuildSpeed.cmake.\n")
      foreach(member IN LISTS members)
        string(APPEND text "#include \"${member}\"\n")
      endforeach()
      set(file ${CMAKE_CURRENT_BINARY_DIR}/${target}_batch${index}.cpp)
      # Written only when its text changes, so a new configure rebuilds nothing.
      file(CONFIGURE OUTPUT ${file} CONTENT "${text}" @ONLY)
      list(REMOVE_ITEM stale ${file})
      list(APPEND result ${file})
      math(EXPR index "${index} + 1")
    endif()
  endforeach()
  if(stale)
    file(REMOVE ${stale})
  endif()
  set(${out_var} ${result} PARENT_SCOPE)
endfunction()

# Library sources compile in batches too, the same way: every library that
# corvane_library makes, with the sources that target_sources adds to it in
# its folder. CORVANE_LIBRARY_BATCH=1 compiles every library file on its own.
set(CORVANE_LIBRARY_BATCH 8 CACHE STRING "Library source files compiled together as one translation unit (1: each on its own)")
if(NOT CORVANE_LIBRARY_BATCH MATCHES "^[1-9][0-9]*$")
  message(FATAL_ERROR "CORVANE_LIBRARY_BATCH must be a positive number, not '${CORVANE_LIBRARY_BATCH}'")
endif()

# Library files that compile on their own, by their path from the repository
# root (a path that ends in '/' names every file under a folder): each defines
# a name that another file of its library defines too. A new file that clashes
# with a neighbour goes here (better: give its file-local helpers distinct
# names). The folders are those whose files still share file-local names
# (Windows file stand-ins, system stand-ins).
set(CORVANE_LIBRARY_ALONE
  core/file/filesys/filesys_win.cpp
  core/file/windows/
  core/platform/system/
  core/da_api/archive_records.cpp
  core/da_api/context_disk.cpp
  core/da_api/edits.cpp
  core/da_api/emulated_computer.cpp
  core/da_api/engine.cpp
  core/da_api/params.cpp
  core/da_api/set_prop.cpp
  core/resizer/ntfs/fs_ntfs_resize.cpp
)

# corvane_batch_library_later(TARGET): batches TARGET's sources once its folder
# has added them all (a call deferred to the end of the folder).
function(corvane_batch_library_later target)
  cmake_language(EVAL CODE "cmake_language(DEFER CALL corvane_batch_library ${target})")
endfunction()

function(corvane_batch_library target)
  get_target_property(sources ${target} SOURCES)
  get_target_property(dir ${target} SOURCE_DIR)
  set(kept)
  set(batchable)
  foreach(source IN LISTS sources)
    if(source MATCHES "\\$<")
      list(APPEND kept ${source})
    else()
      get_filename_component(path ${source} ABSOLUTE BASE_DIR ${dir})
      list(APPEND batchable ${path})
    endif()
  endforeach()
  corvane_source_batches(${target} batched ${CORVANE_LIBRARY_BATCH} CORVANE_LIBRARY_ALONE "Library sources" ${batchable})
  set_property(TARGET ${target} PROPERTY SOURCES ${kept} ${batched})
endfunction()

# Tests run in as few processes as keep the cores busy: CTest runs every entry
# in a process of its own, and starting and ending a sanitized test program
# costs a third to half a second of CPU (LeakSanitizer's scan at exit among
# it), while the tests of one process share what SetUpTestSuite and
# function-local statics make. With CORVANE_TEST_GROUPS (the default) whole
# GoogleTest suites of a program share a CTest entry, up to
# CORVANE_GROUP_TESTS tests, named "SuiteA.*:SuiteB.*", and each test that
# cmake/solo_tests.txt names (the long ones, and those that need a process of
# their own) runs as an entry of its own (cmake/TestGroups.cmake). OFF
# registers one entry per test: `ctest -R Suite.Test` then finds a single
# test; with groups run it as `PROGRAM --gtest_filter=Suite.Test`.
option(CORVANE_TEST_GROUPS "Whole GoogleTest suites share CTest entries (the tests of cmake/solo_tests.txt alone)" ON)
set(CORVANE_GROUP_TESTS 24 CACHE STRING "Tests of whole suites that one CTest entry gathers at most (a larger suite is one entry)")
set(CORVANE_SOLO_TESTS ${CMAKE_CURRENT_LIST_DIR}/solo_tests.txt)
set(CORVANE_TEST_GROUPS_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/TestGroups.cmake)

# corvane_register_tests(TARGET TIMEOUT SECONDS [LABELS labels...] [PROGRAM P]):
# the CTest entries of the GoogleTest program TARGET, found when CTest starts
# (listing the program's tests again only after it was rebuilt). With PROGRAM,
# TARGET is an object library linked into the program P, and its entries run
# P with the tests that TARGET's sources define.
function(corvane_register_tests target)
  cmake_parse_arguments(ARG "" "TIMEOUT;PROGRAM" "LABELS" ${ARGN})
  # The grouped entries get the whole environment; gtest_discover_tests
  # passes only its first entry through (so testkit also compiles the build
  # folder in).
  # glibc.malloc.hugetlb=1: the outside tools the tests start (Python
  # oracles, e2fsprogs, sleuthkit) take transparent huge pages for their
  # large blocks; on a virtual machine a fresh 4 KiB page costs tens of
  # microseconds at its first touch. It changes nothing but page sizes.
  set(environment CORVANE_SOURCE_DIR=${PROJECT_SOURCE_DIR} CORVANE_BINARY_DIR=${CMAKE_BINARY_DIR}
                  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 GLIBC_TUNABLES=glibc.malloc.hugetlb=1)
  if(NOT CORVANE_TEST_GROUPS AND NOT ARG_PROGRAM)
    set(labels)
    if(ARG_LABELS)
      set(labels LABELS "${ARG_LABELS}")
    endif()
    list(JOIN environment "\\;" joined)
    # Listing a large sanitized test program can take longer than CMake's
    # default of 5 s on a loaded machine, which would fail the whole CTest run.
    gtest_discover_tests(${target}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 120
      PROPERTIES TIMEOUT ${ARG_TIMEOUT} ${labels} ENVIRONMENT "${joined}")
    return()
  endif()
  set(base ${CMAKE_CURRENT_BINARY_DIR}/${target})
  set(tests_file ${base}_groups.cmake)
  set(include_file ${base}_groups_include.cmake)
  list(JOIN environment "]==] [==[" env)
  list(JOIN ARG_LABELS "]==] [==[" labels)
  set(group_tests ${CORVANE_GROUP_TESTS})
  if(NOT CORVANE_TEST_GROUPS)
    # One entry per test: no suite shares an entry.
    set(group_tests 0)
  endif()
  if(ARG_PROGRAM)
    set(exe "$<TARGET_FILE:${ARG_PROGRAM}>")
    set(list_dir ${CMAKE_BINARY_DIR}/tests/${ARG_PROGRAM}_lists)
    set(map_file ${CMAKE_BINARY_DIR}/tests/${ARG_PROGRAM}.map)
    set(list_file ${list_dir}/${target}.list)
    # The program is older than one of TARGET's objects: TARGET was built
    # alone and its tests are not in the program yet.
    string(CONCAT content
      "set(corvane_stale FALSE)\n"
      "foreach(object IN ITEMS [==[$<JOIN:$<TARGET_OBJECTS:${target}>,]==] [==[>]==])\n"
      "  if(NOT EXISTS \"\${object}\" OR \"\${object}\" IS_NEWER_THAN [==[${exe}]==])\n"
      "    set(corvane_stale TRUE)\n"
      "  endif()\n"
      "endforeach()\n"
      "if(NOT EXISTS [==[${exe}]==])\n"
      "  add_test(${target}_NOT_BUILT build_the_target_${ARG_PROGRAM})\n"
      "elseif(corvane_stale)\n"
      "  add_test(${target}_NOT_LINKED build_the_target_${ARG_PROGRAM})\n"
      "  # Its entries of the last listing fail too, so that ctest -R finds them.\n"
      "  if(EXISTS \"${tests_file}\")\n"
      "    file(READ \"${tests_file}\" corvane_entries)\n"
      "    string(REGEX REPLACE \"add_test\\\\(\\\\[==\\\\[([^]]*)\\\\]==\\\\][^\\n]*\\n\"\n"
      "           \"add_test([==[\\\\1]==] build_the_target_${ARG_PROGRAM})\\n\" corvane_entries \"\${corvane_entries}\")\n"
      "    cmake_language(EVAL CODE \"\${corvane_entries}\")\n"
      "  endif()\n"
      "else()\n"
      "  include(\"${CORVANE_TEST_GROUPS_SCRIPT}\")\n"
      "  if(NOT EXISTS \"${list_dir}/stamp\" OR\n"
      "     NOT \"${list_dir}/stamp\" IS_NEWER_THAN [==[${exe}]==] OR\n"
      "     NOT \"${list_dir}/stamp\" IS_NEWER_THAN \"${map_file}\")\n"
      "    corvane_list_test_program_impl(EXECUTABLE [==[${exe}]==] WORKING_DIR [==[${CMAKE_BINARY_DIR}/tests]==]\n"
      "      SOURCE_DIR [==[${PROJECT_SOURCE_DIR}]==]\n"
      "      MAP [==[${map_file}]==] LIST_DIR [==[${list_dir}]==] DISCOVERY_TIMEOUT 120)\n"
      "  endif()\n"
      "  if(NOT EXISTS \"${tests_file}\" OR\n"
      "     NOT \"${tests_file}\" IS_NEWER_THAN \"${list_file}\" OR\n"
      "     NOT \"${tests_file}\" IS_NEWER_THAN \"${CORVANE_SOLO_TESTS}\" OR\n"
      "     NOT \"${tests_file}\" IS_NEWER_THAN \"\${CMAKE_CURRENT_LIST_FILE}\")\n"
      "    corvane_group_tests_impl(EXECUTABLE [==[${exe}]==] LIST_FILE [==[${list_file}]==]\n")
    set(else_branch "")
  else()
    set(exe "$<TARGET_FILE:${target}>")
    string(CONCAT content
      "if(EXISTS [==[${exe}]==])\n"
      "  if(NOT EXISTS \"${tests_file}\" OR\n"
      "     NOT \"${tests_file}\" IS_NEWER_THAN [==[${exe}]==] OR\n"
      "     NOT \"${tests_file}\" IS_NEWER_THAN \"${CORVANE_SOLO_TESTS}\" OR\n"
      "     NOT \"${tests_file}\" IS_NEWER_THAN \"\${CMAKE_CURRENT_LIST_FILE}\")\n"
      "    include(\"${CORVANE_TEST_GROUPS_SCRIPT}\")\n"
      "    corvane_group_tests_impl(EXECUTABLE [==[${exe}]==]\n")
  endif()
  string(APPEND content
    "      WORKING_DIR [==[${CMAKE_CURRENT_BINARY_DIR}]==] CTEST_FILE [==[${tests_file}]==]\n"
    "      COUNT_FILE [==[${base}_groups.count]==] SOLO_LIST [==[${CORVANE_SOLO_TESTS}]==]\n"
    "      TIMEOUT ${ARG_TIMEOUT} DISCOVERY_TIMEOUT 120 GROUP_TESTS ${group_tests}\n"
    "      ENVIRONMENT [==[${env}]==]\n")
  if(ARG_LABELS)
    string(APPEND content "      LABELS [==[${labels}]==]\n")
  endif()
  string(APPEND content
    "    )\n"
    "  endif()\n"
    "  include(\"${tests_file}\")\n")
  if(NOT ARG_PROGRAM)
    string(APPEND content
      "else()\n"
      "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n")
  endif()
  string(APPEND content "endif()\n")
  file(GENERATE OUTPUT ${include_file} CONTENT "${content}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()
