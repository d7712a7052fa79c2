#include "shell/fallback.hpp"

namespace talvin::shell {

FallbackResponse NotFoundFallback(const FallbackRequest& request) {
  FallbackResponse response;
  response.status = 404;
  response.body = "not found: " + request.path;
  return response;
}

}  // namespace talvin::shell
