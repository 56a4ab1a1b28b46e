# The connection manager, the peer connection object and permissions: files of the source root,
# listed one by one because the root is not globbed.
add_library(halmiret_net STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/net_permissions.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/net_node.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/net_connman.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/net_sockets.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/net_msghand.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/net_traffic.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/net_eviction.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/net_local.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/net_outbound.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/net_seeds.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/net_stale.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/mapport.cpp
)
target_include_directories(halmiret_net PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/gen)
target_link_libraries(halmiret_net PUBLIC halmiret_p2p halmiret_addrman halmiret_i2p halmiret_netbase halmiret_node
  halmiret_kernel halmiret_common halmiret_util_services halmiret_crypto halmiret_util Threads::Threads)
set_property(GLOBAL APPEND PROPERTY HALMIRET_LIBRARIES halmiret_net)
