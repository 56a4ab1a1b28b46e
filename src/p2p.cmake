# The peer-to-peer layer: message types and service bits, the transport cipher and the encrypted
# transport. Files of the source root, listed one by one because the root is not globbed.
add_library(halmiret_p2p STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/protocol.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/bip324.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/net_transport.cpp
)
target_include_directories(halmiret_p2p PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/gen)
target_link_libraries(halmiret_p2p PUBLIC halmiret_netbase halmiret_node halmiret_kernel halmiret_consensus
  halmiret_script_verify halmiret_crypto halmiret_util_services halmiret_util Threads::Threads)
set_property(GLOBAL APPEND PROPERTY HALMIRET_LIBRARIES halmiret_p2p)

# The independent peer: a Python implementation of the transport, written from the public
# definitions, against a C++ transport on pipes. Standard-library Python only; no network.
add_executable(v2_transport_driver ${CMAKE_CURRENT_SOURCE_DIR}/test/v2_transport_driver.cpp)
target_link_libraries(v2_transport_driver PRIVATE halmiret_p2p)
find_package(Python3 COMPONENTS Interpreter)
if(Python3_Interpreter_FOUND)
  add_test(NAME p2p_v2_peer
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/test/functional/p2p_v2_peer.py $<TARGET_FILE:v2_transport_driver>)
  halmiret_test_timeout(300 p2p_v2_peer)
endif()
