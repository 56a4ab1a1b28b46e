# Warnings: the build prints none, and HALMIRET_WERROR (set by CI, off by default so that another
# compiler's new warnings never break a user's build) makes every warning an error.
option(HALMIRET_WERROR "Treat compiler warnings as errors" OFF)
if(HALMIRET_WERROR)
  add_compile_options(-Werror)
endif()

# gcc 12's flow analysis reports, through the standard library's headers, faults in code that
# has none. Each kind is silenced only for the sources where it appears, with gcc's bug behind
# it, so the same warning from any other file still fails the build. (A diagnostic pragma at the
# line does not reach them: gcc places them in the standard library's header it inlined there.)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  # Concatenating a literal and a std::string: a copy "past" the local buffer of a string whose
  # length it cannot bound (gcc bug 105329). (target, source under src/)
  set(halmiret_gcc12_string_sources
      halmiret_node node/utxo_snapshot.cpp
      halmiret_rpc rpc/rawtransaction_util.cpp
      halmiret_rpc_node rpc/blockchain_scan.cpp
      halmiret_rpc_node rpc/blockchain_utxo.cpp
      halmiret_rpc_node rpc/fees.cpp
      halmiret_rpc_node rpc/message_signing.cpp
      halmiret_rpc_node rpc/rawtransaction.cpp
      halmiret_rpc_node rpc/rawtransaction_sign.cpp
      halmiret_wallet_rpc wallet/rpc/encrypt.cpp
      halmiret_wallet_rpc wallet/rpc/feerate.cpp
      bench_halmiret bench/blockencodings_bench.cpp)
  # Comparing such strings: an "overread" bound of half the address space (gcc bug 105651).
  set(halmiret_gcc12_compare_sources
      bench_halmiret bench/blockencodings_bench.cpp
      bench_halmiret bench/psbt.cpp)
  # Destroying a util::Result whose value a std::variant holds: a free of "unallocated" storage
  # that the variant's other alternative owns (gcc bug 104475).
  set(halmiret_gcc12_variant_sources
      halmiret_mempool txmempool_staged.cpp)
  function(_halmiret_quiet_gcc12_sources option)
    while(ARGN)
      list(POP_FRONT ARGN target source)
      if(TARGET ${target})
        set_property(SOURCE ${PROJECT_SOURCE_DIR}/src/${source} TARGET_DIRECTORY ${target}
                     APPEND PROPERTY COMPILE_OPTIONS ${option})
      endif()
    endwhile()
  endfunction()
  function(_halmiret_quiet_gcc12)
    _halmiret_quiet_gcc12_sources(-Wno-array-bounds ${halmiret_gcc12_string_sources})
    _halmiret_quiet_gcc12_sources(-Wno-stringop-overread ${halmiret_gcc12_compare_sources})
    _halmiret_quiet_gcc12_sources(-Wno-free-nonheap-object ${halmiret_gcc12_variant_sources})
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
