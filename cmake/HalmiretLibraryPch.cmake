# Precompiled headers for the production libraries: the standard library's headers (plus Qt's for
# the window's library and boost's signals for the wallet's), which nearly every file of these
# libraries reads and which cost about a second of parsing per file. Only headers from outside
# the project go in, so a file's meaning and its own includes are untouched: no project header is
# read by a file that does not include it. Configuring with -DHALMIRET_PCH=OFF builds every file
# from its own includes alone, which is how a missing standard include is caught.
#
# The production libraries are never unity-built (see HalmiretTestBuild.cmake); this changes no
# flag of theirs: each library builds its header with its own flags.
#
# Who gets it: every static library outside the test, bench and fuzz folders with at least
# HALMIRET_PCH_MIN_SOURCES sources (below that the header costs more than it saves), unless it
# has compile options of its own (an optimisation level, instruction sets, sanitizers) or already
# precompiles headers. A source with options of its own keeps away from the header too.

# Off by default with clang (see HalmiretTestBuild.cmake).
option(HALMIRET_PCH "Precompile the standard headers for the production libraries" ${HALMIRET_PCH_DEFAULT})
set(HALMIRET_PCH_MIN_SOURCES 8 CACHE STRING
  "Smallest production library that gets precompiled standard headers")

set(HALMIRET_PCH_LIBRARY_STD_HEADERS
  <algorithm> <array> <atomic> <chrono> <cstdint> <cstring> <deque> <functional> <list> <map>
  <memory> <mutex> <optional> <set> <span> <string> <string_view> <thread> <tuple>
  <unordered_map> <unordered_set> <utility> <variant> <vector>)

function(_halmiret_library_pch target)
  get_target_property(type ${target} TYPE)
  if(NOT type STREQUAL "STATIC_LIBRARY")
    return()
  endif()
  get_property(test_build TARGET ${target} PROPERTY HALMIRET_TEST_BUILD SET)
  get_target_property(pch ${target} PRECOMPILE_HEADERS)
  get_target_property(pch_reuse ${target} PRECOMPILE_HEADERS_REUSE_FROM)
  # A target starts with the project's options (add_compile_options); anything beyond is its own.
  get_target_property(options ${target} COMPILE_OPTIONS)
  get_property(project_options DIRECTORY ${PROJECT_SOURCE_DIR} PROPERTY COMPILE_OPTIONS)
  if(test_build OR pch OR pch_reuse OR NOT "${options}" STREQUAL "${project_options}")
    return()
  endif()

  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  set(count 0)
  foreach(src IN LISTS sources)
    if(NOT src MATCHES "\\.cpp$")
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${source_dir})
    get_source_file_property(src_options ${src} TARGET_DIRECTORY ${target} COMPILE_OPTIONS)
    get_source_file_property(src_flags ${src} TARGET_DIRECTORY ${target} COMPILE_FLAGS)
    get_source_file_property(src_defs ${src} TARGET_DIRECTORY ${target} COMPILE_DEFINITIONS)
    if(src_options OR src_flags OR src_defs)
      set_source_files_properties(${src} TARGET_DIRECTORY ${target} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    else()
      math(EXPR count "${count} + 1")
    endif()
  endforeach()
  if(count LESS HALMIRET_PCH_MIN_SOURCES)
    return()
  endif()

  set(headers ${HALMIRET_PCH_LIBRARY_STD_HEADERS})
  _halmiret_links_target(${target} "Qt5::Widgets" uses_widgets)
  if(uses_widgets)
    list(APPEND headers <QtWidgets>)
  endif()
  # The wallet's classes announce their changes through boost's signals, so every file of the
  # wallet's libraries reads that header.
  if(target MATCHES "^halmiret_wallet")
    list(APPEND headers <boost/signals2/signal.hpp>)
  endif()
  # Libraries with the same header list share one precompiled header: it is the same 75 to
  # 250 MB file each time, and a dozen copies of it were most of the build's disk use. Only
  # the project's own definitions can differ between them, and no standard, Qt or boost header
  # reads those; position-independent code (Qt asks for it) is part of the key because it
  # changes the compiled header. Who builds it is chosen once every library is known.
  _halmiret_links_target(${target} "Qt5::Core;Qt5::Gui;Qt5::Widgets" uses_qt)
  get_target_property(pic ${target} POSITION_INDEPENDENT_CODE)
  string(MAKE_C_IDENTIFIER "${headers};${uses_qt};${pic}" key)
  set_property(GLOBAL APPEND PROPERTY HALMIRET_PCH_KEYS ${key})
  set_property(GLOBAL APPEND PROPERTY HALMIRET_PCH_GROUP_${key} ${target})
  set_property(GLOBAL PROPERTY HALMIRET_PCH_HEADERS_${key} "${headers}")
endfunction()

# Sets <out> to the number of project libraries <target> links, directly or through others.
function(_halmiret_link_depth target out)
  set(seen "")
  set(todo ${target})
  while(todo)
    list(POP_FRONT todo current)
    get_target_property(libs ${current} LINK_LIBRARIES)
    if(NOT libs)
      continue()
    endif()
    foreach(lib IN LISTS libs)
      if(TARGET ${lib} AND lib MATCHES "^halmiret_" AND NOT lib IN_LIST seen)
        list(APPEND seen ${lib})
        list(APPEND todo ${lib})
      endif()
    endforeach()
  endwhile()
  list(LENGTH seen count)
  set(${out} ${count} PARENT_SCOPE)
endfunction()

# The library of a group that links the fewest others builds the header and the rest reuse it.
# Reusing makes a library depend on the one that builds the header, and the one with the fewest
# links cannot link any of the others (each of those would link fewer still), so no cycle forms.
function(_halmiret_library_pch_share)
  get_property(keys GLOBAL PROPERTY HALMIRET_PCH_KEYS)
  list(REMOVE_DUPLICATES keys)
  foreach(key IN LISTS keys)
    get_property(group GLOBAL PROPERTY HALMIRET_PCH_GROUP_${key})
    get_property(headers GLOBAL PROPERTY HALMIRET_PCH_HEADERS_${key})
    set(owner "")
    set(owner_depth 0)
    foreach(target IN LISTS group)
      _halmiret_link_depth(${target} depth)
      if(NOT owner OR depth LESS owner_depth)
        set(owner ${target})
        set(owner_depth ${depth})
      endif()
    endforeach()
    target_precompile_headers(${owner} PRIVATE ${headers})
    foreach(target IN LISTS group)
      if(NOT target STREQUAL owner)
        set_target_properties(${target} PROPERTIES PRECOMPILE_HEADERS_REUSE_FROM ${owner})
      endif()
    endforeach()
  endforeach()
endfunction()

function(_halmiret_library_pch_all dir)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    get_filename_component(leaf ${sub} NAME)
    if(NOT leaf MATCHES "^(test|bench|fuzz)$")
      _halmiret_library_pch_all(${sub})
    endif()
  endforeach()
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    _halmiret_library_pch(${target})
  endforeach()
endfunction()

function(_halmiret_library_pch_finish)
  if(HALMIRET_PCH)
    _halmiret_library_pch_all(${PROJECT_SOURCE_DIR}/src)
    _halmiret_library_pch_share()
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL _halmiret_library_pch_finish)
