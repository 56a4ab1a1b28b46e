# Compiler-specific flags and the sanitizer builds; included once from the top-level list, before
# any target exists, so that every library, test and tool is compiled alike.

# clang before 19 declares the sized forms of operator delete only with -fsized-deallocation,
# which the code calls directly where it knows the size of what it frees (gcc and clang 19 and
# later declare them by default in C++14 and later).
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-fsized-deallocation>)
endif()

# HALMIRET_SANITIZE=thread: ThreadSanitizer; =address: AddressSanitizer with leak checking and
# the undefined-behaviour sanitizer. Every target is instrumented, so a report names the code on
# both sides. scripts/sanitize.sh configures and runs these builds.
set(HALMIRET_SANITIZE "" CACHE STRING "Sanitizer build: empty, thread or address")
if(HALMIRET_SANITIZE STREQUAL "thread")
  set(halmiret_sanitize_flags -fsanitize=thread)
elseif(HALMIRET_SANITIZE STREQUAL "address")
  # Undefined behaviour stops the program, so the test that reached it fails.
  set(halmiret_sanitize_flags -fsanitize=address,undefined -fno-sanitize-recover=undefined)
elseif(NOT HALMIRET_SANITIZE STREQUAL "")
  message(FATAL_ERROR "HALMIRET_SANITIZE must be empty, thread or address, not '${HALMIRET_SANITIZE}'")
endif()
if(halmiret_sanitize_flags)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "HALMIRET_SANITIZE needs clang")
  endif()
  # Frame pointers and line tables: reports show whole stacks with file and line. The
  # compilation folder is recorded as ".", not the build folder, so that with the source maps
  # of the top-level list a report names "node/page_recycling.cpp" (sanitize.sh strips the
  # "./"), never a file under the build folder, nor another clone's folder for an object the
  # shared compiler cache served.
  add_compile_options(${halmiret_sanitize_flags} -fno-omit-frame-pointer -gline-tables-only
                      -fdebug-compilation-dir=.)
  add_link_options(${halmiret_sanitize_flags})
endif()
