# The I2P SAM session: a file of the source root, listed because the root is not globbed.
add_library(halmiret_i2p STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/i2p.cpp
)
target_include_directories(halmiret_i2p PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/gen)
target_link_libraries(halmiret_i2p PUBLIC halmiret_netbase halmiret_util_services halmiret_crypto halmiret_util Threads::Threads)
set_property(GLOBAL APPEND PROPERTY HALMIRET_LIBRARIES halmiret_i2p)
