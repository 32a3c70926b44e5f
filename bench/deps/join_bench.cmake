target_link_libraries(${name} PRIVATE orvanel_install orvanel_cluster orvanel_secrets orvanel_testutil fmt::fmt)
