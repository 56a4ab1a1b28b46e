# The peer manager: the handshake, the dispatch of received messages, misbehaviour, the send
# round and pings, header synchronisation, block download, serving data, tip announcements, the
# stale-tip check and the warnings of blocks without readable data, compact blocks, transaction
# relay, address relay and block filter serving, with its option reader. Files of the source root
# (and node/peerman_args.cpp and node/missing_block_warnings.cpp, which need the peer manager's
# layer above node/), listed one by one because the root is not globbed.
add_library(halmiret_net_processing STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/block_sync_ahead.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/block_write_queue.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/blockencodings.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/net_processing.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/net_processing_msg.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/net_processing_version.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/net_processing_misbehave.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/net_processing_send.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/net_processing_blocks.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/net_processing_getdata.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/net_processing_announce.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/net_processing_stale.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/net_processing_addr.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/net_processing_cfilters.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/net_processing_headers.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/net_processing_getheaders.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/net_processing_initial_sync.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/headerssync.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/headerspowcache.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/net_processing_tx.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/net_processing_filters.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/node/txdownloadman_impl.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/net_processing_cmpct.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/node/peerman_args.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/node/missing_block_warnings.cpp
)
target_include_directories(halmiret_net_processing PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/gen)
target_link_libraries(halmiret_net_processing PUBLIC halmiret_net halmiret_p2p halmiret_validation halmiret_mempool
  halmiret_policy_fees halmiret_index halmiret_txrelay halmiret_addrman halmiret_node halmiret_common halmiret_util_services halmiret_util Threads::Threads)
set_property(GLOBAL APPEND PROPERTY HALMIRET_LIBRARIES halmiret_net_processing)
