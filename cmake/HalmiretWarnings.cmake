# Warnings: the build prints none, and HALMIRET_WERROR (set by CI, off by default so that another
# compiler's new warnings never break a user's build) makes every warning an error.
option(HALMIRET_WERROR "Treat compiler warnings as errors" OFF)
if(HALMIRET_WERROR)
  add_compile_options(-Werror)
endif()

# gcc 12's flow analysis reports, through the standard library's headers, faults in code that
# has none. Each kind is silenced only for the targets where it appears, with gcc's bug behind it.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  # Concatenating a literal and a std::string: a copy "past" the local buffer of a string whose
  # length it cannot bound (gcc bug 105329); comparing such strings: an "overread" bound of half
  # the address space (gcc bug 105651).
  set(halmiret_gcc12_string_targets halmiret_rpc halmiret_rpc_node halmiret_wallet_rpc halmiret_node
      bench_halmiret test_halmiret)
  # Destroying a util::Result whose value a std::variant holds: a free of "unallocated" storage
  # that the variant's other alternative owns (gcc bug 104475).
  set(halmiret_gcc12_variant_targets halmiret_mempool)
  function(_halmiret_quiet_gcc12)
    foreach(target IN LISTS halmiret_gcc12_string_targets)
      if(TARGET ${target})
        target_compile_options(${target} PRIVATE -Wno-array-bounds -Wno-stringop-overread)
      endif()
    endforeach()
    foreach(target IN LISTS halmiret_gcc12_variant_targets)
      if(TARGET ${target})
        target_compile_options(${target} PRIVATE -Wno-free-nonheap-object)
      endif()
    endforeach()
    # The AVX-512 intrinsics leave an operand of their own undefined on purpose (_mm512_undefined),
    # which gcc 12 then calls uninitialised in its own header.
    if(TARGET halmiret_mldsa)
      get_target_property(mldsa_dir halmiret_mldsa SOURCE_DIR)
      set_source_files_properties(${mldsa_dir}/kernels_avx512.cpp TARGET_DIRECTORY halmiret_mldsa
                                  PROPERTIES COMPILE_OPTIONS "-Wno-maybe-uninitialized;-Wno-uninitialized")
    endif()
  endfunction()
  cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL _halmiret_quiet_gcc12)
endif()
