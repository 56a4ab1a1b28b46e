# The process set-up (the shutdown signal, signal handlers, self-checks, directory locks) and the
# network settings from the options. They reach into the node, storage and networking layers, so
# they sit above all of them; their files live in init/ and are left out of its own library.
add_library(halmiret_init_setup STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/init/basic_setup.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/init/sanity_checks.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/init/net_settings.cpp
)
target_include_directories(halmiret_init_setup PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/gen)
target_link_libraries(halmiret_init_setup PUBLIC halmiret_init halmiret_net_processing halmiret_net halmiret_addrman halmiret_netbase
  halmiret_node_mining halmiret_node halmiret_db halmiret_script_verify halmiret_common halmiret_util_services halmiret_util Threads::Threads)
set_property(GLOBAL APPEND PROPERTY HALMIRET_LIBRARIES halmiret_init_setup)
