# Transaction broadcast (node/transaction) and the coin lookup through the pool (node/coin): they
# use block validation's chain states and acceptance, which sit above the rest of node/, so they
# are a library of their own.
add_library(halmiret_node_transaction STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/node/coin.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/node/transaction.cpp
)
target_include_directories(halmiret_node_transaction PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/gen)
target_link_libraries(halmiret_node_transaction PUBLIC halmiret_validation halmiret_mempool halmiret_policy halmiret_node
  halmiret_kernel halmiret_primitives halmiret_common halmiret_util Threads::Threads)
set_property(GLOBAL APPEND PROPERTY HALMIRET_LIBRARIES halmiret_node_transaction)
