# The node's options as a whole: the option table, the interaction between options and their
# validation into process-wide settings. It reaches into most layers (networking, policy, the
# memory pool, validation's option records) and takes the wallet's options and their interaction
# through the start-up seam (init/wallet_init_interface.h), whose object the wallet loader's
# library defines, so it sits above all of them; its files live in init/ and node/ and are left
# out of those folders' own libraries.
add_library(halmiret_init_args STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/init/server_args.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/node/interaction.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/node/interaction_checks.cpp
)
target_include_directories(halmiret_init_args PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/gen)
target_link_libraries(halmiret_init_args PUBLIC halmiret_wallet_loader halmiret_init halmiret_blockfilter halmiret_mempool halmiret_net
  halmiret_netbase halmiret_policy halmiret_node halmiret_kernel halmiret_common halmiret_util_services halmiret_util
  Threads::Threads)
set_property(GLOBAL APPEND PROPERTY HALMIRET_LIBRARIES halmiret_init_args)
