target_link_libraries(${name} PRIVATE orvanel_install orvanel_cluster orvanel_secrets orvanel_fsutil fmt::fmt)
