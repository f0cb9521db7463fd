// The conversion of what the page posts to the bridge out of the web view's JavaScript value, then the decoding
// and parsing that follow on the pool: any value a page could post, strings with lone surrogates and U+0000,
// buffers that are not strings, sparse arrays, is read or refused with the bridge's text, never a crash.
//
// The input is one byte of shape, two bytes (little-endian) of where the text ends, then UTF-16 code units
// (little-endian): the units up to that point are the call's text, the rest its buffers, laid out by the shape.
#include <jsc/jsc.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "app/bridge.hpp"
#include "app/shell/posted_message.hpp"

namespace {

// Makes the posted value from the units: the page's {text, buffers} and the shapes a hostile page could send.
constexpr const char* kMaker = R"JS((function (units, cut, shape) {
  const text = String.fromCharCode.apply(null, units.subarray(0, cut));
  const rest = String.fromCharCode.apply(null, units.subarray(cut));
  switch (shape % 7) {
    case 0: return {text, buffers: []};
    case 1: return {text, buffers: [rest]};
    case 2: return {text, buffers: rest.split("=")};
    case 3: return {text, buffers: [rest, 5, null]};
    case 4: { const b = []; b.length = (units.length + 1) * (shape + 1); b[0] = rest; return {text, buffers: b}; }
    case 5: return {text: units.length, buffers: {length: 2, 0: text, 1: rest}};
    default: return text + rest;
  }
}))JS";

struct Page {
  JSCContext* context = jsc_context_new();
  JSCValue* maker = jsc_context_evaluate(context, kMaker, -1);
};

Page& page() {
  static Page* const made = [] {
    auto* p = new Page();
    if (p->maker == nullptr || jsc_value_is_function(p->maker) == FALSE) std::abort();
    return p;
  }();
  return *made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  Page& p = page();
  const std::size_t count = (size - 3) / 2;
  JSCValue* units = jsc_value_new_typed_array(p.context, JSC_TYPED_ARRAY_UINT16, count);
  gsize length = 0;
  void* bytes = jsc_value_typed_array_get_data(units, &length);
  if (count > 0) std::memcpy(bytes, data + 3, count * 2);
  const double cut = static_cast<double>(std::min<std::size_t>(count, data[1] | (std::size_t{data[2]} << 8)));
  JSCValue* args[] = {units, jsc_value_new_number(p.context, cut), jsc_value_new_number(p.context, data[0])};
  JSCValue* posted = jsc_value_function_callv(p.maker, 3, args);
  if (posted != nullptr) {
    auto message = tw::shell::read_posted_message(posted);
    if (message) {
      auto buffers = tw::decode_posted_buffers(message->buffers);
      if (buffers) (void)tw::parse_bridge_message(message->text, std::move(*buffers));
    }
    (void)tw::shell::read_posted_text(posted);
    g_object_unref(posted);
  }
  for (JSCValue* arg : args) g_object_unref(arg);
  return 0;
}
