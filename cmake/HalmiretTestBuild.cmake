# halmiret_test_build(<target> [PRECOMPILE <header>...] [UNITY])
# How every test and benchmark target is compiled, so that adding a test file costs seconds.
#
# - Precompiled headers: the headers nearly every file of such a target includes, chosen from
#   what the target links (GoogleTest, Google Benchmark, QtTest, QtWidgets, the test helpers,
#   the node libraries), plus the PRECOMPILE headers. This is most of the saving: a test file
#   spends more time reading the node's headers than compiling its own code.
# - UNITY: the target's .cpp files are compiled in unity groups of about
#   HALMIRET_TEST_UNITY_BATCH files, so the inline functions and templates they share
#   (GoogleTest's, the standard library's, the node's headers') are compiled and optimised once
#   per group instead of once per file. A file's group follows from a hash of its name, and the
#   number of groups is a power of two: a new file joins one group and moves no other file, and
#   when the count doubles a group only splits. So file-local names (in an anonymous namespace or
#   static) can only clash between a new file and the few files of its group, and the compile
#   error names both places: rename the new file's name after its file (for example
#   `WALLET_FEE`, `MempoolFixture`) rather than taking the file out of the groups. A file that
#   truly cannot share a group sets the source property SKIP_UNITY_BUILD_INCLUSION.
#
# Production libraries never use this: their files must each compile on their own, with exactly
# their own includes.
#
# Who gets it: test_halmiret, bench_halmiret, test_halmiret_qt and the test helper library by
# name, and every other executable defined in a folder named "test" or "bench" by an automatic
# pass at the end of configuration (precompiled headers and unity groups), with nothing to
# write. A target that wants more headers precompiled calls
#   halmiret_test_build(<target> PRECOMPILE <header>... [UNITY])
# itself after its target_link_libraries; the automatic pass then leaves it alone, as it leaves
# any target whose HALMIRET_TEST_BUILD property is set (OFF: compiled like production code).
# A new file in src/test/ joins test_halmiret by its name and is covered already.

set(HALMIRET_TEST_UNITY_BATCH 12 CACHE STRING
  "Files per unity group, at most on average, in the test targets that ask for one (0 or 1: no unity build)")
# clang writes the absolute path of the build folder into a precompiled header, and the compiler
# cache hashes the header with every file that reads it, so no other checkout could reuse those
# objects; gcc's headers keep the paths relative, as the cache passes them. The clang builds (the
# lock analysis, the sanitizers, the fuzz targets) therefore parse each file's own headers and
# share the objects through the cache instead. Both this option and HALMIRET_PCH follow it.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(HALMIRET_PCH_DEFAULT OFF)
else()
  set(HALMIRET_PCH_DEFAULT ON)
endif()
option(HALMIRET_TEST_PCH "Precompile the common headers of the test and benchmark targets" ${HALMIRET_PCH_DEFAULT})

# Headers of the node that most tests and benchmarks include; heavy to parse (the chain state,
# the memory pool's indexed container, the network manager, the RPC tables and the JSON type).
set(HALMIRET_TEST_PCH_NODE_HEADERS
  <json/univalue.h>
  <rpc/util.h>
  <rpc/server.h>
  <validation.h>
  <txmempool.h>
  <txdb.h>
  <net.h>
  <node/context.h>
  <kernel/chainparams.h>
  <primitives/block.h>
  <util/fs.h>
  <util/logging.h>)

# The shared test helpers that most test files use.
set(HALMIRET_TEST_PCH_HELPER_HEADERS
  <test/util/chain_builder.h>
  <test/util/chain_driver.h>
  <test/util/tempdir.h>)

# Standard headers every such file ends up with anyway.
set(HALMIRET_TEST_PCH_STD_HEADERS
  <algorithm> <array> <atomic> <chrono> <cstdint> <filesystem> <functional> <map> <memory>
  <mutex> <optional> <set> <span> <string> <string_view> <thread> <unordered_map> <utility>
  <vector>)

function(_halmiret_links_target target wanted out)
  get_target_property(libs ${target} LINK_LIBRARIES)
  set(found OFF)
  if(libs)
    foreach(lib IN LISTS libs)
      if(lib IN_LIST wanted)
        set(found ON)
      endif()
    endforeach()
  endif()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

function(halmiret_test_build target)
  cmake_parse_arguments(ARG "UNITY" "" "PRECOMPILE" ${ARGN})
  set_property(TARGET ${target} PROPERTY HALMIRET_TEST_BUILD ON)

  # The groups are drawn at the end of configuration, when the target has all its sources.
  if(ARG_UNITY AND HALMIRET_TEST_UNITY_BATCH GREATER 1)
    set_property(GLOBAL APPEND PROPERTY HALMIRET_TEST_UNITY_TARGETS ${target})
    # Test files keep their fixtures in anonymous namespaces, which is what keeps two files'
    # helpers of one name apart; batched into one unit, gcc then warns of every type that uses
    # such a fixture and has linkage. The warning is about the batching, not the code.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()

  # A test binary's own files (fixtures, expectations) are compiled without optimisation: a
  # quarter of their compile time would be the optimiser's, and what they exercise is the node's
  # libraries, which keep the build's flags, so the suite loses only about a third of what the
  # build gains (halmiret_test_optimised covers the few files whose own loops are the work).
  # Benchmarks and the test helpers they share (the in-process nodes, the chain builders) keep
  # the build's flags.
  get_target_property(type ${target} TYPE)
  _halmiret_links_target(${target} "benchmark::benchmark;benchmark::benchmark_main" uses_benchmark)
  if(type STREQUAL "EXECUTABLE" AND NOT uses_benchmark)
    target_compile_options(${target} PRIVATE $<$<CONFIG:Release,RelWithDebInfo>:-O0>)
  endif()

  if(NOT HALMIRET_TEST_PCH)
    return()
  endif()
  set(headers ${HALMIRET_TEST_PCH_STD_HEADERS})
  _halmiret_links_target(${target} "Qt5::Test" uses_qttest)
  _halmiret_links_target(${target} "GTest::gtest;GTest::gmock;GTest::gtest_main;GTest::gmock_main;halmiret_test_util" uses_gtest)
  # A QtTest binary links the test helpers for its few in-process nodes only; its files run
  # under QtTest and reach the node through the interfaces, so they get neither GoogleTest nor
  # the node's headers precompiled.
  if(uses_gtest AND NOT uses_qttest)
    list(APPEND headers <gtest/gtest.h> <gmock/gmock.h>)
  endif()
  if(uses_benchmark)
    list(APPEND headers <benchmark/benchmark.h>)
  endif()
  if(uses_qttest)
    list(APPEND headers <QtTest>)
  endif()
  _halmiret_links_target(${target} "Qt5::Widgets" uses_widgets)
  if(uses_widgets)
    list(APPEND headers <QtWidgets>)
  endif()
  # The node's headers only for targets that test the node itself: a window or wallet test that
  # reaches the node through the interfaces must not see validation.h by accident.
  _halmiret_links_target(${target} "halmiret_validation;halmiret_test_util" uses_node)
  if(uses_node AND NOT uses_qttest)
    list(APPEND headers ${HALMIRET_TEST_PCH_NODE_HEADERS})
  endif()
  _halmiret_links_target(${target} "halmiret_test_util" uses_helpers)
  if((uses_helpers AND NOT uses_qttest) OR target STREQUAL "halmiret_test_util")
    list(APPEND headers ${HALMIRET_TEST_PCH_HELPER_HEADERS})
  endif()
  list(APPEND headers ${ARG_PRECOMPILE})
  target_precompile_headers(${target} PRIVATE ${headers})
endfunction()

# halmiret_test_optimised(<target> <file>...)
# For a test file whose own code is the hot loop (an exhaustive search over every input, say):
# it is compiled with -O1, like the test code once was, instead of without optimisation, which
# would make its run several times slower than the compile time it saves. Such a file compiles on
# its own, outside the unity groups and the precompiled header (built without optimisation, the
# header does not fit a file compiled with it).
function(halmiret_test_optimised target)
  foreach(src IN LISTS ARGN)
    set_source_files_properties(${src} TARGET_DIRECTORY ${target} PROPERTIES
      COMPILE_OPTIONS $<$<CONFIG:Release,RelWithDebInfo>:-O1>
      SKIP_PRECOMPILE_HEADERS ON
      SKIP_UNITY_BUILD_INCLUSION ON)
  endforeach()
endfunction()

# Places each hand-written .cpp of `target` in the unity group its name hashes to (see UNITY).
# Files whose source property HALMIRET_UNITY_SET names a set (the window's benchmarks, which
# read Qt's headers, say "gui") are grouped only among themselves, in groups named after the set,
# so the headers they share are parsed once per group and stay out of the other files' groups.
#
# The groups are written here rather than by CMake's UNITY_BUILD, whose files include each
# source by its absolute path: that path is part of what the compiler cache hashes (the group's
# own text, and the line markers of its preprocessed form), so no other checkout could reuse the
# objects. A group here includes its files by their path under src/, which the include path
# resolves in every checkout alike; a file's __FILE__ is then what it is outside a group.
# A file with compile options of its own is left out, as CMake would.
function(_halmiret_unity_groups target)
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  get_target_property(binary_dir ${target} BINARY_DIR)
  set(src_root ${PROJECT_SOURCE_DIR}/src/)
  set(sets "")
  foreach(src IN LISTS sources)
    if(NOT src MATCHES "\\.cpp$")
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${source_dir})
    get_source_file_property(generated ${src} TARGET_DIRECTORY ${target} GENERATED)
    get_source_file_property(skip ${src} TARGET_DIRECTORY ${target} SKIP_UNITY_BUILD_INCLUSION)
    get_source_file_property(src_options ${src} TARGET_DIRECTORY ${target} COMPILE_OPTIONS)
    get_source_file_property(src_flags ${src} TARGET_DIRECTORY ${target} COMPILE_FLAGS)
    get_source_file_property(src_defs ${src} TARGET_DIRECTORY ${target} COMPILE_DEFINITIONS)
    string(FIND ${src} ${src_root} at)
    if(generated OR skip OR src_options OR src_flags OR src_defs OR NOT at EQUAL 0)
      continue()
    endif()
    get_source_file_property(set ${src} TARGET_DIRECTORY ${target} HALMIRET_UNITY_SET)
    if(NOT set)
      set(set "-")
    endif()
    if(NOT set IN_LIST sets)
      list(APPEND sets ${set})
      set(files_${set} "")
    endif()
    list(APPEND files_${set} ${src})
  endforeach()
  set(unity_dir ${binary_dir}/Unity/${target})
  set(unity_sources "")
  foreach(set IN LISTS sets)
    list(LENGTH files_${set} count)
    math(EXPR wanted "(${count} + ${HALMIRET_TEST_UNITY_BATCH} - 1) / ${HALMIRET_TEST_UNITY_BATCH}")
    set(groups 1)
    while(groups LESS wanted)
      math(EXPR groups "${groups} * 2")
    endwhile()
    set(prefix "")
    if(NOT set STREQUAL "-")
      set(prefix "${set}_")
    endif()
    set(used "")
    foreach(src IN LISTS files_${set})
      get_filename_component(name ${src} NAME)
      string(MD5 digest ${name})
      string(SUBSTRING ${digest} 0 6 head)
      math(EXPR group "0x${head} % ${groups}")
      if(NOT group IN_LIST used)
        list(APPEND used ${group})
        set(text_${group} "/* generated by HalmiretTestBuild.cmake */\n")
      endif()
      cmake_path(RELATIVE_PATH src BASE_DIRECTORY ${src_root} OUTPUT_VARIABLE include)
      string(APPEND text_${group} "\n#include \"${include}\"\n")
      set_source_files_properties(${src} TARGET_DIRECTORY ${target} PROPERTIES HEADER_FILE_ONLY ON)
    endforeach()
    foreach(group IN LISTS used)
      set(unity ${unity_dir}/${prefix}group${group}.cpp)
      # Written only when the text changes, so configuring again recompiles nothing.
      file(CONFIGURE OUTPUT ${unity} CONTENT "${text_${group}}" @ONLY)
      list(APPEND unity_sources ${unity})
    endforeach()
  endforeach()
  target_sources(${target} PRIVATE ${unity_sources})
endfunction()

# The automatic pass: runs once the whole tree is configured, so it sees each target's final
# link libraries and sources.
function(_halmiret_test_build_all dir)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _halmiret_test_build_all(${sub})
  endforeach()
  get_filename_component(leaf ${dir} NAME)
  if(NOT leaf MATCHES "^(test|bench)$")
    return()
  endif()
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    get_property(done TARGET ${target} PROPERTY HALMIRET_TEST_BUILD SET)
    if(type STREQUAL "EXECUTABLE" AND NOT done)
      halmiret_test_build(${target} UNITY)
    endif()
  endforeach()
endfunction()

function(_halmiret_test_build_finish)
  _halmiret_test_build_all(${PROJECT_SOURCE_DIR}/src)
  get_property(unity_targets GLOBAL PROPERTY HALMIRET_TEST_UNITY_TARGETS)
  foreach(target IN LISTS unity_targets)
    _halmiret_unity_groups(${target})
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL _halmiret_test_build_finish)

# halmiret_test_timeout(<seconds> <test>...)
# Gives the tests a time limit of <seconds> times HALMIRET_TEST_TIMEOUT_FACTOR: the sanitizer
# builds run the same tests several times slower, and a limit only has to catch a hang.
if(HALMIRET_SANITIZE STREQUAL "thread")
  set(halmiret_default_timeout_factor 8)
elseif(HALMIRET_SANITIZE STREQUAL "address")
  set(halmiret_default_timeout_factor 4)
else()
  set(halmiret_default_timeout_factor 1)
endif()
set(HALMIRET_TEST_TIMEOUT_FACTOR ${halmiret_default_timeout_factor} CACHE STRING
  "Multiplier of every test's time limit (default 8 under ThreadSanitizer, 4 under AddressSanitizer, else 1)")
function(halmiret_test_timeout seconds)
  math(EXPR limit "${seconds} * ${HALMIRET_TEST_TIMEOUT_FACTOR}")
  set_tests_properties(${ARGN} PROPERTIES TIMEOUT ${limit})
endfunction()
