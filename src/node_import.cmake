# Block import at start-up (node/import*): it reads block files into validation, which sits above
# the rest of node/, so it is a library of its own.
add_library(halmiret_node_import STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/node/import.cpp
)
target_include_directories(halmiret_node_import PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/gen)
target_link_libraries(halmiret_node_import PUBLIC halmiret_validation halmiret_node halmiret_kernel halmiret_consensus
  halmiret_primitives halmiret_common halmiret_util_services halmiret_util Threads::Threads)
set_property(GLOBAL APPEND PROPERTY HALMIRET_LIBRARIES halmiret_node_import)
