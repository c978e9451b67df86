# Build helpers shared by every folder.
# The generators need nothing beyond the system's python3 (scripts/setup.sh
# installs it). Version-manager shims that come first on PATH cost a second or
# more per call, at configure time and for every generated file.
if(NOT Python3_EXECUTABLE AND EXISTS /usr/bin/python3)
  set(Python3_EXECUTABLE /usr/bin/python3)
endif()
find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(CORVANE_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
file(MAKE_DIRECTORY ${CORVANE_GENERATED_DIR}/messages)
# Every table's id-only header (messages/NAME_ids.h), made before any library
# compiles: a layer may include the ids of a table above it.
add_custom_target(corvane_message_ids)

add_compile_options(-fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=)
# A compiler cache that rewrites absolute paths relative to the build folder
# (ccache's base_dir) hands the compiler "../../core/…"; map that form too so that
# source names in error records stay repository-relative either way.
file(RELATIVE_PATH CORVANE_SOURCE_FROM_BUILD ${CMAKE_BINARY_DIR} ${PROJECT_SOURCE_DIR})
string(REGEX REPLACE "/$" "" CORVANE_SOURCE_FROM_BUILD "${CORVANE_SOURCE_FROM_BUILD}")
if(CORVANE_SOURCE_FROM_BUILD)
  add_compile_options(-fmacro-prefix-map=${CORVANE_SOURCE_FROM_BUILD}/=)
endif()

set(CORVANE_WARNINGS -Wall -Wextra -Wpedantic -Wnon-virtual-dtor -Wno-missing-field-initializers -Werror=unused-result)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # libstdc++ regex and variant trip false alarms at -O2 with the sanitizers
  list(APPEND CORVANE_WARNINGS -Wshadow=local -Wno-maybe-uninitialized)
endif()
# GCC 12.2 (Debian 12's) folds function clones that its partial inlining
# split off into one another although their parameters carry different
# value ranges, and then optimises their callers with the wrong range
# (identical code folding, -fipa-icf): at -O2 it folded the ".part" clones
# of two of the byte codecs' bounds-checked array accessors
# (RecordView::LoadElement and StoreElement at one offset with 128 and 256
# elements) and made the dmap loop of the JFS log replay endless, reading
# past its page. With -fno-ipa-icf, or -fno-partial-inlining, the same
# source compiles right. Turned off for GCC before 14; a newer one is left
# as it is until it is seen to do the same.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 14)
  add_compile_options(-fno-ipa-icf)
endif()
# CI builds with -DCORVANE_WERROR=ON: a warning of the project's own sources
# fails the build. Third-party headers come in as system headers and are not
# looked at. Off by default, so that a newer compiler's new warning does not
# stop a user's build.
option(CORVANE_WERROR "Compiler warnings of the project's own sources are errors" OFF)
if(CORVANE_WERROR)
  list(APPEND CORVANE_WARNINGS -Werror)
endif()

if(CORVANE_SANITIZE)
  # cmake/SanitizeCompiler.cmake picks clang when no compiler is named.
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "CORVANE_SANITIZE builds with clang (its AddressSanitizer has the allocator hooks the "
                        "tests use), not ${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION}: configure a new "
                        "build folder without CC and CXX, or with CC=clang-14 CXX=clang++-14")
  endif()
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(CORVANE_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# corvane_library(NAME SOURCES... [DEPS libs...])
# A static library whose headers are included from the repository root
# ("core/common/error.h"). Its sources compile in batches (see
# corvane_batch_library).
function(corvane_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES} ${ARG_UNPARSED_ARGUMENTS})
  add_dependencies(${name} corvane_message_ids)
  corvane_batch_library_later(${name})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${CORVANE_GENERATED_DIR})
  target_compile_options(${name} PRIVATE ${CORVANE_WARNINGS})
  corvane_library_opt(${name})
  if(ARG_DEPS)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  endif()
  if(ARG_PRIVATE_DEPS)
    target_link_libraries(${name} PRIVATE ${ARG_PRIVATE_DEPS})
  endif()
endfunction()

# corvane_test(NAME SOURCES... DEPS libs...)
# The GoogleTest program NAME, registered with CTest. Tests run with the
# repository root as CORVANE_SOURCE_DIR so that fixtures can be found. The
# sources compile in batches (see corvane_test_batches). With
# CORVANE_TEST_MERGE (the default) NAME is an object library and its tests link
# into one program with the other tests of its part of the tree (see
# corvane_merged_test in BuildSpeed.cmake); its CTest entries stay its own.
function(corvane_test name)
  if(NOT CORVANE_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  find_package(GTest REQUIRED)
  # A test that reads its volumes with outside tools takes one or two minutes
  # alone, but close to ten beside seven others on a loaded machine; twenty
  # minutes still stops a hung test well inside a CI run.
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 1200)
  endif()
  if(CORVANE_TEST_MERGE AND NOT name IN_LIST CORVANE_TEST_OWN_PROGRAM)
    corvane_merged_test(${name} TIMEOUT ${ARG_TIMEOUT} LABELS ${ARG_LABELS} DEPS ${ARG_DEPS}
                        SOURCES ${ARG_SOURCES} ${ARG_UNPARSED_ARGUMENTS})
    return()
  endif()
  corvane_test_batches(${name} sources ${ARG_SOURCES} ${ARG_UNPARSED_ARGUMENTS})
  add_executable(${name} ${sources})
  corvane_test_sources_settings(${name})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  corvane_test_program(${name})
  include(GoogleTest)
  corvane_register_tests(${name} TIMEOUT ${ARG_TIMEOUT} LABELS ${ARG_LABELS})
endfunction()

# corvane_test_sources_settings(TARGET): include folders and warnings of test sources.
function(corvane_test_sources_settings target)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR} ${CORVANE_GENERATED_DIR})
  target_compile_options(${target} PRIVATE ${CORVANE_WARNINGS})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GoogleTest's assertion macros expand to if/else; "if (x) EXPECT_..." is idiomatic.
    target_compile_options(${target} PRIVATE -Wno-dangling-else)
  endif()
endfunction()

# corvane_messages(TABLE TARGET [SUFFIX S])
# Registers a message table of the calling folder. The table's symbols become
# the header <messages/NAME.h> (NAME from the folder path, '/' replaced by '_',
# then _S for a folder's second table), built before TARGET, its error ids
# also <messages/NAME_ids.h>, built before every library, and its texts go
# into the built-in English catalogue.
function(corvane_messages table target)
  cmake_parse_arguments(ARG "" "SUFFIX" "" ${ARGN})
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" stem "${rel}")
  set(name ${target}_messages)
  if(ARG_SUFFIX)
    # A second table of the folder: messages/<stem>_<suffix>.h.
    set(stem ${stem}_${ARG_SUFFIX})
    set(name ${target}_${ARG_SUFFIX}_messages)
  endif()
  set(abs ${CMAKE_CURRENT_SOURCE_DIR}/${table})
  set(header ${CORVANE_GENERATED_DIR}/messages/${stem}.h)
  set(ids ${CORVANE_GENERATED_DIR}/messages/${stem}_ids.h)
  add_custom_command(
    OUTPUT ${header} ${ids}
    COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/tools/msggen.py header ${abs} ${header}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    DEPENDS ${abs} ${PROJECT_SOURCE_DIR}/tools/msggen.py
    COMMENT "Message symbols of ${rel}/${table}")
  add_custom_target(${name} DEPENDS ${header} ${ids})
  add_dependencies(${target} ${name})
  add_dependencies(corvane_message_ids ${name})
  set_property(GLOBAL APPEND PROPERTY CORVANE_MESSAGE_TABLES ${abs})
endfunction()

# The catalogue library: the built-in English catalogue made from every table.
function(corvane_generate_catalog)
  get_property(tables GLOBAL PROPERTY CORVANE_MESSAGE_TABLES)
  set(out ${CORVANE_GENERATED_DIR}/messages/builtin_catalog.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/tools/msggen.py catalog ${out} ${tables}
    DEPENDS ${tables} ${PROJECT_SOURCE_DIR}/tools/msggen.py
    COMMENT "Built-in English message catalogue")
  add_library(corvane_catalog STATIC ${out})
endfunction()

# corvane_fuzz_target(NAME SOURCE DEPS libs...)
# A parser's fuzz entry point (LLVMFuzzerTestOneInput in SOURCE). In the fuzz
# build (clang, CORVANE_FUZZ=ON) it becomes the libFuzzer program fuzz_NAME; in
# the normal build a CTest test replays every file of fuzz/regressions/NAME and
# fuzz/corpus/NAME through the same entry point.
if(CORVANE_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

function(corvane_fuzz_target name source)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  set_property(GLOBAL APPEND PROPERTY CORVANE_FUZZ_TARGETS ${name})
  if(CORVANE_FUZZ)
    add_executable(fuzz_${name} ${source})
    target_include_directories(fuzz_${name} PRIVATE ${PROJECT_SOURCE_DIR} ${CORVANE_GENERATED_DIR})
    target_link_libraries(fuzz_${name} PRIVATE ${ARG_DEPS})
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    set_target_properties(fuzz_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzzers)
  elseif(CORVANE_TESTS)
    # Every target's entry point compiles under a name of its own
    # (CorvaneFuzzEntry_NAME) and all of them link into one replay program,
    # fuzz/fuzz_replay, whose first argument names the target: the sanitized
    # libraries link once instead of once per target, and one program lies in
    # the build folder instead of one of 20 to 65 MB per target. The entry
    # points are test drivers and compile as the test sources do
    # (CORVANE_TEST_OPT), in batches (corvane_make_fuzz_replay); the parsers
    # they feed keep their libraries' options.
    get_filename_component(path ${source} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    get_property(replays GLOBAL PROPERTY CORVANE_FUZZ_REPLAYS)
    if(NOT replays)
      cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL corvane_make_fuzz_replay)
    endif()
    set_property(GLOBAL APPEND PROPERTY CORVANE_FUZZ_REPLAYS ${name})
    set_property(GLOBAL PROPERTY CORVANE_FUZZ_SOURCE_${name} ${path})
    set_property(GLOBAL APPEND PROPERTY CORVANE_FUZZ_DEPS ${ARG_DEPS})
    add_test(NAME FuzzReplay.${name}
             COMMAND fuzz_replay ${name} ${PROJECT_SOURCE_DIR}/fuzz/regressions/${name}
                     ${PROJECT_SOURCE_DIR}/fuzz/corpus/${name})
    set_tests_properties(FuzzReplay.${name} PROPERTIES TIMEOUT 600
      ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1;UBSAN_OPTIONS=print_stacktrace=1")
  endif()
endfunction()

set(CORVANE_FUZZ_BATCH 8 CACHE STRING "Fuzz entry points compiled together as one translation unit in the replay program (1: each on its own)")

# Fuzz entry points that compile on their own in the replay program, by
# their path from the repository root: each defines a file-local name that
# another entry point's file defines too.
set(CORVANE_FUZZ_ALONE
  core/codec/fat/fuzz/fat_codec_fuzz.cpp
  core/file/filesys/fuzz/fat_driver_fuzz.cpp
  core/file/filesys/hfsplus/fuzz/hfsplus_btree_fuzz.cpp
  core/resizer/ext/fuzz/ext_backup_fuzz.cpp
  core/resizer/hfsplus/fuzz/hfsplus_volume_fuzz.cpp
  core/resizer/ntfs/fuzz/ntfs_filter_fuzz.cpp
  core/resizer/refs/fuzz/refs_volume_fuzz.cpp
  core/resizer/reiser4/fuzz/reiser4_volume_fuzz.cpp
  core/resizer/reiserfs/fuzz/reiserfs_volume_fuzz.cpp
  core/file/filesys/xfs/fuzz/xfs_volume_fuzz.cpp
)

# Called at the end of the top folder: the replay program of every fuzz
# target, with the table of their entry points by name. The entry points
# compile in batches of CORVANE_FUZZ_BATCH, each renamed by a macro around
# its #include, so that the engine headers they share are compiled once per
# batch.
function(corvane_make_fuzz_replay)
  get_property(replays GLOBAL PROPERTY CORVANE_FUZZ_REPLAYS)
  get_property(deps GLOBAL PROPERTY CORVANE_FUZZ_DEPS)
  list(REMOVE_DUPLICATES deps)
  set(declarations "")
  set(rows "")
  set(batches)
  set(batch "")
  set(in_batch 0)
  set(index 0)
  set(dir ${CMAKE_BINARY_DIR}/fuzz)
  file(GLOB stale ${dir}/fuzz_replay_batch*.cpp)
  list(LENGTH replays count)
  set(done 0)
  foreach(name IN LISTS replays)
    string(APPEND declarations "extern \"C\" int CorvaneFuzzEntry_${name}(const std::uint8_t* data, std::size_t size);\n")
    string(APPEND rows "    {\"${name}\", &CorvaneFuzzEntry_${name}},\n")
    get_property(path GLOBAL PROPERTY CORVANE_FUZZ_SOURCE_${name})
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${path})
    set(entry "#define LLVMFuzzerTestOneInput CorvaneFuzzEntry_${name}\n#include \"${rel}\"\n#undef LLVMFuzzerTestOneInput\n")
    math(EXPR done "${done} + 1")
    if(rel IN_LIST CORVANE_FUZZ_ALONE)
      set(file ${dir}/fuzz_replay_batch${index}.cpp)
      file(CONFIGURE OUTPUT ${file} CONTENT "// One fuzz entry point of the replay program (made by CMake).\n${entry}")
      list(APPEND batches ${file})
      list(REMOVE_ITEM stale ${file})
      math(EXPR index "${index} + 1")
    else()
      string(APPEND batch "${entry}")
      math(EXPR in_batch "${in_batch} + 1")
    endif()
    if(batch AND (in_batch EQUAL CORVANE_FUZZ_BATCH OR done EQUAL count))
      set(file ${dir}/fuzz_replay_batch${index}.cpp)
      file(CONFIGURE OUTPUT ${file} CONTENT
           "// Fuzz entry points of the replay program compiled as one translation unit (made by CMake).\n// Two of them define the same file-local name? Add one to CORVANE_FUZZ_ALONE in cmake/Corvane.cmake.\n${batch}")
      list(APPEND batches ${file})
      list(REMOVE_ITEM stale ${file})
      math(EXPR index "${index} + 1")
      set(batch "")
      set(in_batch 0)
    endif()
  endforeach()
  if(stale)
    file(REMOVE ${stale})
  endif()
  set(table ${dir}/fuzz_replay_targets.cpp)
  file(CONFIGURE OUTPUT ${table} CONTENT
"// The fuzz targets' entry points by name (made by CMake from every corvane_fuzz_target).
#include <cstddef>
#include <cstdint>

#include \"fuzz/replay_targets.h\"

${declarations}
const FuzzReplayTarget kFuzzReplayTargets[] = {
${rows}};
const std::size_t kFuzzReplayTargetCount = ${count};
")
  add_executable(fuzz_replay ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp ${table} ${batches})
  target_include_directories(fuzz_replay PRIVATE ${PROJECT_SOURCE_DIR} ${CORVANE_GENERATED_DIR})
  target_compile_options(fuzz_replay PRIVATE ${CORVANE_WARNINGS} ${CORVANE_TEST_OPT})
  target_link_libraries(fuzz_replay PRIVATE ${deps})
  set_target_properties(fuzz_replay PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${dir})
endfunction()

# corvane_nasm(SOURCE OUTPUT): assembles a flat binary (-f bin); any warning of
# nasm, such as a TIMES that ran negative because the code outgrew its room,
# fails the build.
function(corvane_nasm source output)
  find_program(CORVANE_NASM nasm REQUIRED)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CORVANE_NASM} -f bin -w+all -Werror -o ${output} ${source}
    DEPENDS ${source}
    COMMENT "Assembling ${source}")
endfunction()

# corvane_embed_nasm(SOURCE SIZE HEADER NAMESPACE FUNCTION SIZE_CONSTANT OUT_VAR):
# assembles SOURCE (exactly SIZE bytes) and makes a C++ source that returns its
# bytes from NAMESPACE::FUNCTION, declared in HEADER; OUT_VAR receives the
# generated source's path.
function(corvane_embed_nasm source size header namespace function size_constant out_var)
  get_filename_component(stem ${source} NAME_WE)
  set(bin ${CMAKE_CURRENT_BINARY_DIR}/${stem}.bin)
  set(cpp ${CMAKE_CURRENT_BINARY_DIR}/${stem}_bytes.cpp)
  corvane_nasm(${source} ${bin})
  add_custom_command(
    OUTPUT ${cpp}
    COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/tools/embed_bytes.py ${bin} ${cpp} ${size} ${header}
            ${namespace} ${function} ${size_constant}
    DEPENDS ${bin} ${PROJECT_SOURCE_DIR}/tools/embed_bytes.py
    COMMENT "Embedding ${stem}")
  set(${out_var} ${cpp} PARENT_SCOPE)
endfunction()

# Last, so that its settings and the tests' precompiled header see every
# global option above.
include(${CMAKE_CURRENT_LIST_DIR}/BuildSpeed.cmake)
