/*
 * Writes the service's name and a line feed, whatever the request.
 */
#include "internal/handlers/banner.hpp"

namespace handlers {

void Banner(http::ResponseWriter& writer, const http::Request& /*request*/) { writer.Write("dornavelt\n"); }

}  // namespace handlers
