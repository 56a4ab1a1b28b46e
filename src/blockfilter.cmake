# Compact block filters: the Golomb-coded sets, the filter of a block, and the filter types with
# their names. A file of the source root, listed because the root is not globbed.
add_library(halmiret_blockfilter STATIC ${CMAKE_CURRENT_SOURCE_DIR}/blockfilter.cpp)
target_include_directories(halmiret_blockfilter PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/gen)
target_link_libraries(halmiret_blockfilter PUBLIC halmiret_coins halmiret_script halmiret_primitives halmiret_crypto
  halmiret_util_services halmiret_util Threads::Threads)
set_property(GLOBAL APPEND PROPERTY HALMIRET_LIBRARIES halmiret_blockfilter)
