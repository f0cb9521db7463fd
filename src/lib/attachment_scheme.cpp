/*
 * Every request gets the default answer: a 404 with an empty body.
 */
#include "lib/attachment_scheme.hpp"

namespace tw {

AttachmentResponse serve_attachment_request(App&, std::string_view, std::string_view) {
  return AttachmentResponse{};
}

}  // namespace tw
