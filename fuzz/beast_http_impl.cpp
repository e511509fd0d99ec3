// Beast's HTTP parser compiled once for the fuzz targets that read HTTP messages: the build
// compiles Beast separately, so its parser and error categories live here.
#define BOOST_BEAST_SOURCE  // the parser's explicit instantiations, as beast/src.hpp has them
#include <boost/beast/core/impl/error.ipp>
#include <boost/beast/core/impl/string.ipp>
#include <boost/beast/http/detail/basic_parser.ipp>
#include <boost/beast/http/detail/rfc7230.ipp>
#include <boost/beast/http/impl/basic_parser.ipp>
#include <boost/beast/http/impl/error.ipp>
#include <boost/beast/http/impl/field.ipp>
#include <boost/beast/http/impl/rfc7230.ipp>
#include <boost/beast/http/impl/verb.ipp>
