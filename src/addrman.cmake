# Address grouping, the address book with its files, the anchors file and the ban manager: files
# of the source root, listed one by one because the root is not globbed.
add_library(halmiret_addrman STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/netgroup.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/addrman.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/addrdb.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/banman.cpp
)
target_include_directories(halmiret_addrman PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/gen)
target_link_libraries(halmiret_addrman PUBLIC halmiret_p2p halmiret_netbase halmiret_node halmiret_kernel halmiret_common
  halmiret_util_services halmiret_crypto halmiret_util Threads::Threads)
set_property(GLOBAL APPEND PROPERTY HALMIRET_LIBRARIES halmiret_addrman)
