#pragma once
// The answer to one request of the "tw-attachment" URI scheme, worked out on the runtime's blocking pool; the
// shell finishes the request on the main thread. Attachments are not served by this build yet: every request is
// a 404 with an empty body.
#include <string>
#include <string_view>

namespace tw {

class App;

struct AttachmentResponse {
  int status = 404;
  std::string mime;  // empty for an error
  std::string body;
};

// `method` is the HTTP method, `path` the URL path (the attachment id after the leading "/").
AttachmentResponse serve_attachment_request(App& app, std::string_view method, std::string_view path);

}  // namespace tw
