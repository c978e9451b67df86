# Included before project(): the compiler of the sanitized build.
#
# The sanitized build (CORVANE_SANITIZE) is made with clang: its
# AddressSanitizer ships the allocator hooks the test kit installs
# (sanitizer/allocator_interface.h), which g++ 12's does not. When no
# compiler is named (CMAKE_<LANG>_COMPILER, or CC and CXX in the
# environment), the option picks clang 14 (clang-14, else clang); a build
# folder configured with g++ is refused by cmake/Corvane.cmake.
if(CORVANE_SANITIZE)
  if(NOT CMAKE_CXX_COMPILER AND NOT DEFINED ENV{CXX})
    find_program(CORVANE_SANITIZE_CXX NAMES clang++-14 clang++)
    if(CORVANE_SANITIZE_CXX)
      set(CMAKE_CXX_COMPILER ${CORVANE_SANITIZE_CXX})
    endif()
  endif()
  if(NOT CMAKE_C_COMPILER AND NOT DEFINED ENV{CC})
    find_program(CORVANE_SANITIZE_CC NAMES clang-14 clang)
    if(CORVANE_SANITIZE_CC)
      set(CMAKE_C_COMPILER ${CORVANE_SANITIZE_CC})
    endif()
  endif()
endif()
