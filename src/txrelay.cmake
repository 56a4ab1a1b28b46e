# Peer-facing side tables of transaction relay: the orphanage, the transaction request tracker
# and the memory-pool files. Files of the source root, listed one by one because the root is not globbed.
add_library(halmiret_txrelay STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/txorphanage.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/txrequest.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/node/mempool_persist.cpp
)
target_include_directories(halmiret_txrelay PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/gen)
target_link_libraries(halmiret_txrelay PUBLIC halmiret_mempool halmiret_p2p halmiret_common halmiret_primitives
  halmiret_crypto halmiret_util_services halmiret_util Threads::Threads)
set_property(GLOBAL APPEND PROPERTY HALMIRET_LIBRARIES halmiret_txrelay)
