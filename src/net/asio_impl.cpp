// The one translation unit that compiles Asio's own sources (Beast's are in
// beast_impl.cpp, apart, so that neither file is slow to compile); the rest of
// the program includes their headers with separate compilation on.
#include <boost/asio/impl/src.hpp>
// Asio's TLS sources, for the WebSocket client's wss:// connections.
#include <boost/asio/ssl/impl/src.hpp>
