target_link_libraries(${name} PRIVATE orvanel_sso orvanel_state orvanel_server orvanel_testutil fmt::fmt)
