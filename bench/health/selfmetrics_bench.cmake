target_link_libraries(${name} PRIVATE orvanel_selfmetrics orvanel_testutil fmt::fmt)
