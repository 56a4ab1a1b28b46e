# The memory pool: entries, the container with its indexes, limits, staged changes, removal and
# trimming, the moving fee floors, and the pool's options read from the option store. Files of
# the source root (and node/mempool_args.cpp, which needs the fee estimator above node/), listed
# one by one because the root is not globbed.
add_library(halmiret_mempool STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/txmempool.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/txmempool_entry.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/txmempool_limits.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/txmempool_add.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/txmempool_remove.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/txmempool_fees.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/txmempool_staged.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/txmempool_check.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/txmempool_relink.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/txmempool_coins.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/txmempool_diagram.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/txmempool_listing.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/node/mempool_args.cpp
)
target_include_directories(halmiret_mempool PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/gen)
target_link_libraries(halmiret_mempool PUBLIC halmiret_policy_fees halmiret_policy halmiret_p2p halmiret_node halmiret_coins
  halmiret_kernel halmiret_common halmiret_util_services halmiret_util Threads::Threads)
set_property(GLOBAL APPEND PROPERTY HALMIRET_LIBRARIES halmiret_mempool)
