target_link_libraries(${name} PRIVATE orvanel_install orvanel_logx orvanel_testutil)
