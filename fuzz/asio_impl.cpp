// Asio compiled once for the fuzz targets whose parsers share a header with the node
// connection's I/O: the build compiles Asio separately, so its error categories live here.
#include <boost/asio/impl/src.hpp>
