target_link_libraries(${name} PRIVATE orvanel_retention orvanel_schema orvanel_ch orvanel_state orvanel_logx orvanel_testutil clickhouse_standin_testing fmt::fmt)
