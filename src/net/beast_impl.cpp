// The one translation unit that compiles Beast's own sources (see
// asio_impl.cpp).
#include <boost/beast/src.hpp>
