target_link_libraries(${name} PRIVATE orvanel_jobs_api orvanel_intel orvanel_auth_records orvanel_testutil fmt::fmt)
