# Block validation: header and block checks, script checks and their worker queue, and the
# chain-state manager. Files of the source root, listed because the root is not globbed.
file(GLOB HALMIRET_VALIDATION_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/validation*.cpp)
add_library(halmiret_validation STATIC ${HALMIRET_VALIDATION_SOURCES})
target_include_directories(halmiret_validation PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/gen)
target_link_libraries(halmiret_validation PUBLIC halmiret_coinstats halmiret_policy_pool halmiret_mempool halmiret_node halmiret_db halmiret_coins halmiret_kernel
  halmiret_script_verify halmiret_consensus halmiret_primitives halmiret_common halmiret_util_services halmiret_util
  Threads::Threads)
set_property(GLOBAL APPEND PROPERTY HALMIRET_LIBRARIES halmiret_validation)
target_compile_definitions(halmiret_validation PUBLIC HALMIRET_HAVE_VALIDATION_LIBRARY)
