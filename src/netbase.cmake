# Network addresses, name resolution, proxies and ban entries: files of the source root, listed
# one by one because the root is not globbed.
add_library(halmiret_netbase STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/netaddress.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/netbase.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/netbase_proxy.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/banentry.cpp
)
target_include_directories(halmiret_netbase PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/gen)
target_link_libraries(halmiret_netbase PUBLIC halmiret_util_services halmiret_util halmiret_crypto halmiret_json Threads::Threads)
set_property(GLOBAL APPEND PROPERTY HALMIRET_LIBRARIES halmiret_netbase)
