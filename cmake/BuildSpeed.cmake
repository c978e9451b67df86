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

# GoogleTest's header, precompiled once and force-included into every test
# source. It is off under a compiler cache: the compiler writes a different
# precompiled file on every build, so a cache shared between clones would
# never hit on a test source again.
if(CMAKE_CXX_COMPILER_LAUNCHER)
  set(corvane_pch_default OFF)
else()
  set(corvane_pch_default ON)
endif()
option(CORVANE_TEST_PCH "Precompile GoogleTest's header for the tests" ${corvane_pch_default})

if(CORVANE_TESTS AND CORVANE_TEST_PCH)
  find_package(GTest REQUIRED)
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/corvane_test_pch.cpp CONTENT "// Owner of the tests' precompiled header.\n")
  add_library(corvane_test_pch OBJECT ${CMAKE_BINARY_DIR}/corvane_test_pch.cpp)
  target_link_libraries(corvane_test_pch PRIVATE GTest::gtest)
  # The warning options too: -Wpedantic changes predefined macros, and a
  # precompiled header made without it is refused.
  target_compile_options(corvane_test_pch PRIVATE ${CORVANE_WARNINGS})
  target_precompile_headers(corvane_test_pch PRIVATE <gtest/gtest.h>)
endif()

# corvane_use_test_pch(TARGET): TARGET's sources start with the shared
# precompiled GoogleTest header.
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

# corvane_test_program(TARGET): the speed settings of a test program.
function(corvane_test_program target)
  corvane_use_test_pch(${target})
  if(CORVANE_HAVE_NO_PIE)
    target_link_options(${target} PRIVATE -no-pie)
  endif()
endfunction()
