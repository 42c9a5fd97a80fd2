// Boost.Asio's and Beast's own (non-template) code, compiled here once. Every
// source that uses them sees only their declarations (the definitions this
// library gives them), rather than compiling them again: the heaviest sources
// of the project are the WebSocket ones.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
