target_link_libraries(${name} PRIVATE orvanel_summary orvanel_schema orvanel_state orvanel_ch orvanel_testutil fmt::fmt absl::time)
