target_link_libraries(${name} PRIVATE orvanel_ch simdjson::simdjson)
# The reference parse must use the same simdjson kernel as the decoder.
target_compile_options(${name} PRIVATE ${ORVANEL_CH_SIMD_FLAGS})
