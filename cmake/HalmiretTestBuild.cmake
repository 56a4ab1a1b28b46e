# halmiret_test_build(<target> [PRECOMPILE <header>...] [UNITY])
# How every test and benchmark target is compiled, so that adding a test file costs seconds.
#
# - Precompiled headers: the headers nearly every file of such a target includes, chosen from
#   what the target links (GoogleTest, Google Benchmark, QtTest, QtWidgets, the test helpers,
#   the node libraries), plus the PRECOMPILE headers. This is most of the saving: a test file
#   spends more time reading the node's headers than compiling its own code.
# - UNITY: the target's .cpp files are compiled in batches of HALMIRET_TEST_UNITY_BATCH files.
#   Only for targets whose files keep their file-local names apart: the unit test and benchmark
#   files each have their own `Fixture`, `Setup`, `FEE`, ... in an anonymous namespace, which
#   collide once two files share a batch, and a file added in the middle moves every later batch
#   boundary, so a clash could appear in a file nobody touched. A file that cannot share a batch
#   sets the source property SKIP_UNITY_BUILD_INCLUSION.
#
# Production libraries never use this: their files must each compile on their own, with exactly
# their own includes.
#
# Who gets it: test_halmiret, bench_halmiret and the test helper library by name, and every
# other executable defined in a folder named "test" or "bench" (src/qt/test/, src/wallet/test/,
# ...) by an automatic pass at the end of configuration, with nothing to write. A target that
# wants more headers precompiled, or a unity build, calls
#   halmiret_test_build(<target> PRECOMPILE <header>... [UNITY])
# itself after its target_link_libraries; the automatic pass then leaves it alone, as it leaves
# any target whose HALMIRET_TEST_BUILD property is set (OFF: compiled like production code).
# A new file in src/test/ joins test_halmiret by its name and is covered already.

set(HALMIRET_TEST_UNITY_BATCH 8 CACHE STRING
  "Files per unity batch in the test targets that ask for one (0 or 1: no unity build)")
option(HALMIRET_TEST_PCH "Precompile the common headers of the test and benchmark targets" ON)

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

  if(ARG_UNITY AND HALMIRET_TEST_UNITY_BATCH GREATER 1)
    set_target_properties(${target} PROPERTIES
      UNITY_BUILD ON
      UNITY_BUILD_MODE BATCH
      UNITY_BUILD_BATCH_SIZE ${HALMIRET_TEST_UNITY_BATCH})
  endif()

  if(NOT HALMIRET_TEST_PCH)
    return()
  endif()
  set(headers ${HALMIRET_TEST_PCH_STD_HEADERS})
  _halmiret_links_target(${target} "GTest::gtest;GTest::gmock;GTest::gtest_main;GTest::gmock_main;halmiret_test_util" uses_gtest)
  if(uses_gtest)
    list(APPEND headers <gtest/gtest.h> <gmock/gmock.h>)
  endif()
  _halmiret_links_target(${target} "benchmark::benchmark;benchmark::benchmark_main" uses_benchmark)
  if(uses_benchmark)
    list(APPEND headers <benchmark/benchmark.h>)
  endif()
  _halmiret_links_target(${target} "Qt5::Test" uses_qttest)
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
  if(uses_node)
    list(APPEND headers ${HALMIRET_TEST_PCH_NODE_HEADERS})
  endif()
  _halmiret_links_target(${target} "halmiret_test_util" uses_helpers)
  if(uses_helpers OR target STREQUAL "halmiret_test_util")
    list(APPEND headers ${HALMIRET_TEST_PCH_HELPER_HEADERS})
  endif()
  list(APPEND headers ${ARG_PRECOMPILE})
  target_precompile_headers(${target} PRIVATE ${headers})
endfunction()

# The automatic pass: runs once the whole tree is configured, so it sees each target's final
# link libraries.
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
      halmiret_test_build(${target})
    endif()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL _halmiret_test_build_all ${PROJECT_SOURCE_DIR}/src)
