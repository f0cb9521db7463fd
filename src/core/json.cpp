#include "core/json.hpp"

#include <cstdint>
#include <set>
#include <vector>

namespace tw {

std::string json_text(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string json_text(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

namespace {

// Builds the DOM from parser events, refusing what the plain parser would accept silently: a key repeated within
// one object (the DOM would keep the last), and nesting deeper than `kMaxJsonDepth` (the recursive copies and
// writers behind the parser would run out of stack). With `byte_arrays`, an array whose elements are all integers
// from 0 to 255 is collected straight into one binary value instead of a node per element.
template <class J>
class StrictDomBuilder {
 public:
  using number_integer_t = typename J::number_integer_t;
  using number_unsigned_t = typename J::number_unsigned_t;
  using number_float_t = typename J::number_float_t;
  using string_t = typename J::string_t;
  using binary_t = typename J::binary_t;

  StrictDomBuilder(J& root, bool byte_arrays) : root_(root), byte_arrays_(byte_arrays) {}

  bool null() { return add(J(nullptr)); }
  bool boolean(bool value) { return add(J(value)); }
  bool number_integer(number_integer_t value) {
    if (value >= 0 && value <= 255 && collecting()) return push_byte(static_cast<std::uint8_t>(value));
    return add(J(value));
  }
  bool number_unsigned(number_unsigned_t value) {
    if (value <= 255 && collecting()) return push_byte(static_cast<std::uint8_t>(value));
    return add(J(value));
  }
  bool number_float(number_float_t value, const string_t&) { return add(J(value)); }
  bool string(string_t& value) {
    const bool added = add(J(std::move(value)));
    // A short text is copied out of the lexer's own buffer, not moved: what it left there (a password, say)
    // must not outlive the parse.
    ::explicit_bzero(value.data(), value.capacity());
    return added;
  }
  bool binary(binary_t& value) { return add(J::binary(std::move(value))); }

  bool start_object(std::size_t) { return open(J::object()); }
  bool key(string_t& name) {
    Frame& frame = frames_.back();
    if (!frame.keys.insert(name).second) {
      error_ = "json: duplicate field `" + name + "`";
      return false;
    }
    frame.key = std::move(name);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(J::array()); }
  bool end_array() {
    Frame& frame = frames_.back();
    if (frame.bytes_only && !frame.bytes.empty()) *frame.value = J::binary(std::move(frame.bytes));
    return close();
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    if (error_.empty()) error_ = std::string("json: ") + e.what();
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  struct Frame {
    J* value = nullptr;
    std::set<std::string> keys;  // objects: the keys seen so far
    std::string key;             // objects: the key of the next value
    bool bytes_only = false;     // arrays: every element so far was a byte, kept in `bytes`
    std::vector<std::uint8_t> bytes;
  };

  bool collecting() const { return !frames_.empty() && frames_.back().bytes_only; }

  bool push_byte(std::uint8_t byte) {
    frames_.back().bytes.push_back(byte);
    return true;
  }

  // An array that turns out to hold something other than bytes gets its bytes back as integers.
  void spill(Frame& frame) {
    if (!frame.bytes_only) return;
    frame.bytes_only = false;
    for (const std::uint8_t byte : frame.bytes) frame.value->push_back(J(static_cast<number_unsigned_t>(byte)));
    std::vector<std::uint8_t>().swap(frame.bytes);
  }

  // Places `value` in the open container (or as the root) and answers where it went.
  J* place(J value) {
    if (frames_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Frame& frame = frames_.back();
    if (frame.value->is_object()) return &((*frame.value)[frame.key] = std::move(value));
    spill(frame);
    frame.value->push_back(std::move(value));
    return &frame.value->back();
  }

  bool add(J value) {
    place(std::move(value));
    return true;
  }

  bool open(J container) {
    if (frames_.size() >= kMaxJsonDepth) {
      error_ = "json: nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels";
      return false;
    }
    const bool is_array = container.is_array();
    J* placed = place(std::move(container));
    frames_.push_back(Frame{placed, {}, {}, is_array && byte_arrays_, {}});
    return true;
  }

  bool close() {
    frames_.pop_back();
    return true;
  }

  J& root_;
  bool byte_arrays_;
  std::vector<Frame> frames_;
  std::string error_;
};

template <class J>
Result<J> parse_strict(std::string_view text, bool byte_arrays) {
  J parsed;
  StrictDomBuilder<J> builder(parsed, byte_arrays);
  bool ok = false;
  try {
    ok = J::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, true);
  } catch (const nlohmann::json::exception& e) {
    return fail(AppError::invalid_input(std::string("json: ") + e.what()));
  }
  if (!ok) return fail(AppError::invalid_input(builder.error().empty() ? "json: parse error" : builder.error()));
  return parsed;
}

}  // namespace

Result<Json> parse_json(std::string_view text) { return parse_strict<Json>(text, false); }
Result<Json> parse_json_with_byte_arrays(std::string_view text) { return parse_strict<Json>(text, true); }
Result<OrderedJson> parse_ordered_json(std::string_view text) { return parse_strict<OrderedJson>(text, false); }

std::string describe_json_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer: return "integer `" + value.dump() + "`";
    case Json::value_t::number_unsigned: return "integer `" + value.dump() + "`";
    case Json::value_t::number_float: return "floating point `" + value.dump() + "`";
    case Json::value_t::string: return "string " + value.dump(-1, ' ', false, Json::error_handler_t::replace);
    case Json::value_t::array:
    case Json::value_t::binary: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

namespace {

template <class To, class From>
To scalar_as(const From& value) {
  switch (value.type()) {
    case From::value_t::boolean: return To(value.template get<bool>());
    case From::value_t::number_integer: return To(value.template get<std::int64_t>());
    case From::value_t::number_unsigned: return To(value.template get<std::uint64_t>());
    case From::value_t::number_float: return To(value.template get<double>());
    case From::value_t::string: return To(value.template get_ref<const std::string&>());
    default: return To(nullptr);
  }
}

}  // namespace

OrderedJson to_ordered(const Json& value) {
  if (value.is_object()) {
    OrderedJson out = OrderedJson::object();
    for (const auto& [key, member] : value.items()) out[key] = to_ordered(member);
    return out;
  }
  if (value.is_array()) {
    OrderedJson out = OrderedJson::array();
    for (const auto& member : value) out.push_back(to_ordered(member));
    return out;
  }
  return scalar_as<OrderedJson>(value);
}

Json to_sorted(const OrderedJson& value) {
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [key, member] : value.items()) out[key] = to_sorted(member);
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& member : value) out.push_back(to_sorted(member));
    return out;
  }
  return scalar_as<Json>(value);
}

}  // namespace tw

namespace tw {

namespace {

void expand_binary_in_place(Json& value) {
  if (value.is_binary()) {
    Json array = Json::array();
    const auto& bytes = value.get_binary();
    array.get_ref<Json::array_t&>().reserve(bytes.size());
    for (const std::uint8_t byte : bytes) array.push_back(byte);
    value = std::move(array);
    return;
  }
  if (value.is_object() || value.is_array()) {
    for (auto& member : value) expand_binary_in_place(member);
  }
}

}  // namespace

void expand_binary(Json& value, std::span<const Json::json_pointer> keep) {
  // The kept places are taken out while the rest is expanded, then put back.
  std::vector<std::pair<const Json::json_pointer*, Json>> kept;
  for (const auto& pointer : keep) {
    if (!value.contains(pointer)) continue;
    Json& at = value.at(pointer);
    if (!at.is_binary()) continue;
    kept.emplace_back(&pointer, std::move(at));
    at = nullptr;
  }
  expand_binary_in_place(value);
  for (auto& [pointer, bytes] : kept) value.at(*pointer) = std::move(bytes);
}

}  // namespace tw
