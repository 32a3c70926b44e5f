target_link_libraries(${name} PRIVATE clickhouse_standin_core CURL::libcurl fmt::fmt)
target_compile_definitions(${name} PRIVATE
  ORVANEL_CHDB_DEFAULT_LIBRARY="${CMAKE_SOURCE_DIR}/.deps/chdb/libchdb.so"
  ORVANEL_STANDIN_BINARY="$<TARGET_FILE:clickhouse-standin>")
add_dependencies(${name} clickhouse-standin)
