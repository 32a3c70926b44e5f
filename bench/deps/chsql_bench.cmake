target_link_libraries(${name} PRIVATE orvanel_chsql orvanel_ch orvanel_schema clickhouse_standin_testing)
