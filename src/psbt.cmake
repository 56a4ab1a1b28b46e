# Partially signed transactions, the text/hex/JSON forms of scripts and transactions, and the
# external signer: files of the source root, listed one by one because the root is not globbed.
add_library(halmiret_psbt STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/core_read.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/core_write.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/psbt.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/psbt_format.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/psbt_combine.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/psbt_sign.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/external_signer.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/node/psbt.cpp
)
target_include_directories(halmiret_psbt PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/gen)
target_link_libraries(halmiret_psbt PUBLIC halmiret_script_sign halmiret_policy halmiret_kernel halmiret_coins halmiret_common
  halmiret_script_verify halmiret_primitives halmiret_json halmiret_util_services halmiret_util)
set_property(GLOBAL APPEND PROPERTY HALMIRET_LIBRARIES halmiret_psbt)
