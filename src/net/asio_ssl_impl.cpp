// The one translation unit that compiles Asio's TLS sources (see
// asio_impl.cpp); the clients that speak TLS to outside services link them
// from here.
#include <boost/asio/ssl/impl/src.hpp>
