# Libraries from Debian 12 packages; scripts/setup installs them.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(absl REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
# The agent reads rotated files compressed with gzip, bzip2, xz or zstd
# through libarchive too.
pkg_check_modules(ARCHIVE REQUIRED IMPORTED_TARGET libarchive)
# The agent's list ends here.
if(ORVANEL_AGENT_ONLY)
  return()
endif()
find_package(GTest REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(CURL REQUIRED)
find_package(Boost 1.81 REQUIRED)
find_package(simdjson REQUIRED)
if(ORVANEL_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
# Whole-buffer inflate for the collector front's gzip bodies.
pkg_check_modules(DEFLATE REQUIRED IMPORTED_TARGET libdeflate)
# Not the prefix LIBXML2: FindLibXml2 (the ClickHouse stand-in) reads its
# LIBXML2_ variables, and a fresh configure then linked the bare name "xml2".
pkg_check_modules(XML2 REQUIRED IMPORTED_TARGET libxml-2.0)
pkg_check_modules(SSH REQUIRED IMPORTED_TARGET libssh)
# The directory client of LDAP sign-ins (Debian's build, over GnuTLS).
pkg_check_modules(LDAP REQUIRED IMPORTED_TARGET ldap)
pkg_check_modules(LBER REQUIRED IMPORTED_TARGET lber)

# Asio and Beast compiled once, in orvanel_asio (internal/asio).
add_library(orvanel_boost_headers INTERFACE)
target_compile_definitions(orvanel_boost_headers INTERFACE
  BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION
  BOOST_ASIO_NO_DEPRECATED)
target_link_libraries(orvanel_boost_headers INTERFACE Boost::headers OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
