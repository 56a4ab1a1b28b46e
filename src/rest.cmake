# The read-only REST interface (rest*.cpp): served by the HTTP server and built on the command
# bodies of the RPC layer, so it sits above both; start-up links it.
add_library(halmiret_rest STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/rest.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/rest_chain.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/rest_filters.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/rest_info.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/rest_utxos.cpp
)
target_include_directories(halmiret_rest PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/gen)
target_link_libraries(halmiret_rest PUBLIC halmiret_rpc_node halmiret_http halmiret_rpc halmiret_index halmiret_blockfilter
  halmiret_validation halmiret_mempool halmiret_policy_fees halmiret_policy halmiret_node halmiret_coins halmiret_kernel
  halmiret_common halmiret_util Threads::Threads)
set_property(GLOBAL APPEND PROPERTY HALMIRET_LIBRARIES halmiret_rest)
