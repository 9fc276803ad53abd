/*
 * Instantiates BasicUringSession for Ring, compiling its definitions once here.
 */
#include "internal/http/transport/uring_session.hpp"

#include "internal/http/transport/uring_session_impl.hpp"

namespace http {

template class BasicUringSession<Ring>;

}  // namespace http
