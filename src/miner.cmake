# Block assembly (node/miner*): above block validation and the memory pool, which sit above the
# rest of node/, so it is a library of its own.
add_library(halmiret_node_miner STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/node/miner.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/node/miner_packages.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/node/miner_priority.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/node/mini_miner.cpp
)
target_include_directories(halmiret_node_miner PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/gen)
target_link_libraries(halmiret_node_miner PUBLIC halmiret_validation halmiret_mempool halmiret_policy halmiret_p2p halmiret_node
  halmiret_kernel halmiret_consensus halmiret_primitives halmiret_common halmiret_util_services halmiret_util
  Threads::Threads)
set_property(GLOBAL APPEND PROPERTY HALMIRET_LIBRARIES halmiret_node_miner)
