// The one translation unit that compiles Asio, Asio's OpenSSL support and
// Beast; every other file includes their headers under separate compilation.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
