# The Tor control connection on libevent: a file of the source root, listed because the root is
# not globbed.
find_package(PkgConfig REQUIRED)
pkg_check_modules(TORCONTROL_LIBEVENT REQUIRED IMPORTED_TARGET libevent_core libevent_pthreads)
add_library(halmiret_torcontrol STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/torcontrol.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/torcontrol_reply.cpp
)
target_include_directories(halmiret_torcontrol PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/gen)
target_link_libraries(halmiret_torcontrol PUBLIC halmiret_net halmiret_p2p halmiret_netbase halmiret_kernel halmiret_common
  halmiret_util_services halmiret_crypto halmiret_util PkgConfig::TORCONTROL_LIBEVENT Threads::Threads)
set_property(GLOBAL APPEND PROPERTY HALMIRET_LIBRARIES halmiret_torcontrol)
