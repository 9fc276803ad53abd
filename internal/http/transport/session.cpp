/*
 * Compiles BasicSession's definitions once, for the TcpSocket stream.
 */
#include "internal/http/transport/session.hpp"

#include "internal/http/transport/session_impl.hpp"

namespace http {

// Pairs with session.hpp's extern template, so other files skip instantiating it.
template class BasicSession<TcpSocket>;

}  // namespace http
