target_link_libraries(${name} PRIVATE orvanel_ops orvanel_testutil absl::time)
