# The node's start-up and shutdown: the chain-state load steps (node/chainstate.cpp), the main
# start-up sequence, Interrupt and Shutdown (init/node_init*.cpp; the notify workers they run
# are init/'s halmiret_notify_worker). Start-up is the top layer and links every node library; its files live
# in node/ and init/ and are left out of those folders' own libraries.
add_library(halmiret_node_chainstate STATIC ${CMAKE_CURRENT_SOURCE_DIR}/node/chainstate.cpp)
target_include_directories(halmiret_node_chainstate PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/gen)
target_link_libraries(halmiret_node_chainstate PUBLIC halmiret_validation halmiret_node halmiret_db halmiret_kernel
  halmiret_util Threads::Threads)
set_property(GLOBAL APPEND PROPERTY HALMIRET_LIBRARIES halmiret_node_chainstate)

file(GLOB HALMIRET_NODE_INIT_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_SOURCE_DIR}/init/node_init*.cpp)
add_library(halmiret_node_init STATIC ${HALMIRET_NODE_INIT_SOURCES})
target_include_directories(halmiret_node_init PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/gen)
target_link_libraries(halmiret_node_init PUBLIC halmiret_node_context halmiret_notify_worker halmiret_node_chainstate halmiret_node_import halmiret_init_setup halmiret_init_args
  halmiret_wallet halmiret_rest halmiret_rpc_node halmiret_node_chain halmiret_node_mining halmiret_index halmiret_http halmiret_rpc halmiret_net_processing halmiret_torcontrol halmiret_txrelay halmiret_net
  halmiret_addrman halmiret_netbase halmiret_policy_fees halmiret_validation halmiret_mempool halmiret_node halmiret_db halmiret_kernel halmiret_common halmiret_util_services
  halmiret_util Threads::Threads)
set_property(GLOBAL APPEND PROPERTY HALMIRET_LIBRARIES halmiret_node_init)

# The node interface runs the start-up stages for the graphical interface, so it sits above them.
add_library(halmiret_node_interface STATIC ${CMAKE_CURRENT_SOURCE_DIR}/node/interfaces_node.cpp)
target_include_directories(halmiret_node_interface PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/gen)
target_link_libraries(halmiret_node_interface PUBLIC halmiret_node_init halmiret_init_args halmiret_rpc halmiret_wallet
  halmiret_interfaces Threads::Threads)
set_property(GLOBAL APPEND PROPERTY HALMIRET_LIBRARIES halmiret_node_interface)
# The graphical executable's initialisation object. Only that executable (and the interface's
# tests) link it, so it stays out of HALMIRET_LIBRARIES.
add_library(halmiret_gui_init STATIC ${CMAKE_CURRENT_SOURCE_DIR}/init/halmiret-qt.cpp)
target_include_directories(halmiret_gui_init PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/gen)
target_link_libraries(halmiret_gui_init PUBLIC halmiret_node_interface Threads::Threads)
