// The one translation unit that compiles Asio's and Beast's own sources; the
// rest of the program includes their headers with separate compilation on.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
