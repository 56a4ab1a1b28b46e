# The LevelDB-backed stores of the source root: the key-value wrapper with obfuscated values and
# the coins database. LevelDB is Debian's shared library, linked as it is installed.
find_path(LEVELDB_INCLUDE_DIR leveldb/db.h REQUIRED)
find_library(LEVELDB_LIBRARY leveldb REQUIRED)

add_library(halmiret_db STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/dbwrapper.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/dbwrapper_env.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/dbwrapper_logs.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/txdb.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/txdb_loader.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/dbwrapper_faults.cpp
)
target_include_directories(halmiret_db PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/gen)
target_include_directories(halmiret_db SYSTEM PUBLIC ${LEVELDB_INCLUDE_DIR})
target_link_libraries(halmiret_db PUBLIC halmiret_coins halmiret_util_services halmiret_util ${LEVELDB_LIBRARY} Threads::Threads)
set_property(GLOBAL APPEND PROPERTY HALMIRET_LIBRARIES halmiret_db)
