// The tw-attachment address as the web view hands it over: method, path and query, served against a journal
// that holds one picture. Any address is served or answered with the one 404, never a crash, and nothing but
// that picture is ever opened.
//
// The input is "method\npath\nquery" (missing parts are empty); the query is also read as the URL it came from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <iterator>
#include <vector>
#include <memory>
#include <string>
#include <string_view>

#include "app/attachment_scheme.hpp"
#include "app/command_table.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "db/storage.hpp"
#include "runtime/app.hpp"
#include "runtime/dispatcher.hpp"
#include "runtime/runtime.hpp"

namespace {

// A small PNG (1 by 1), what the journal's one attachment holds.
constexpr unsigned char kPng[] = {0x89, 'P',  'N',  'G',  0x0d, 0x0a, 0x1a, 0x0a, 0,    0,    0,    0x0d, 'I',
                                  'H',  'D',  'R',  0,    0,    0,    1,    0,    0,    0,    1,    8,    2,
                                  0,    0,    0,    0x90, 0x77, 0x53, 0xde, 0,    0,    0,    0x0c, 'I',  'D',
                                  'A',  'T',  0x08, 0xd7, 0x63, 0xf8, 0xcf, 0xc0, 0,    0,    0x03, 0x01, 0x01,
                                  0,    0x18, 0xdd, 0x8d, 0xb0, 0,    0,    0,    0,    'I',  'E',  'N',  'D',
                                  0xae, 0x42, 0x60, 0x82};

// Runs one command to its answer.
std::string call(tw::App& app, std::string_view name, tw::Json args) {
  std::promise<tw::Answer> promise;
  auto answer = promise.get_future();
  tw::CallArgs call_args;
  call_args.value = std::move(args);
  call_args.has_binary = true;
  tw::dispatch_command(app, name, std::move(call_args),
                       tw::Responder([&promise](tw::Answer a) { promise.set_value(std::move(a)); }));
  return answer.get().json;
}

// One journal for the whole run, with one entry and its picture.
tw::App& journal() {
  static tw::App* const app = [] {
    char pattern[] = "/tmp/tw-fuzz-attachments-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) std::abort();
    auto* runtime = new tw::Runtime();
    auto* made = new tw::App(*runtime, tw::system_clock());
    made->set_commands(tw::command_table());
    auto db = tw::open_storage(pattern);
    if (!db) std::abort();
    made->manage(std::shared_ptr<tw::Db>(std::move(*db)));
    const auto entry = tw::parse_json(call(*made, "create_entry", tw::Json{{"input", {{"kind", "moment"}}}}));
    if (!entry) std::abort();
    tw::Json source = {{"type", "bytes"},
                       {"bytes", tw::Json::binary(std::vector<std::uint8_t>(std::begin(kPng), std::end(kPng)))},
                       {"fileName", "a.png"}};
    call(*made, "add_attachment", tw::Json{{"input", {{"entryId", (*entry)["id"]}, {"source", source}}}});
    return made;
  }();
  return *app;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::size_t first = text.find('\n');
  const std::string_view method = text.substr(0, first);
  const std::string_view rest = first == std::string_view::npos ? std::string_view() : text.substr(first + 1);
  const std::size_t second = rest.find('\n');
  const std::string_view path = rest.substr(0, second);
  const std::string_view query = second == std::string_view::npos ? std::string_view() : rest.substr(second + 1);
  (void)tw::requested_thumbnail(tw::url_query(query));
  tw::AttachmentResponse response = tw::serve_attachment_request(journal(), method, path, query);
  if (response.status != 200 && response.status != 404) std::abort();
  return 0;
}
