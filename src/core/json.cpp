#include "core/json.hpp"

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

// Tracks the keys of every open object so that a repeated key can be refused while parsing.
template <class J>
struct DuplicateKeyGuard {
  std::vector<std::set<std::string>> open_objects;
  std::string duplicate;

  bool operator()(int depth, nlohmann::json::parse_event_t event, J& parsed) {
    (void)depth;
    using E = nlohmann::json::parse_event_t;
    switch (event) {
      case E::object_start: open_objects.emplace_back(); break;
      case E::object_end: open_objects.pop_back(); break;
      case E::key: {
        const auto& key = parsed.template get_ref<const std::string&>();
        if (!open_objects.back().insert(key).second && duplicate.empty()) duplicate = key;
        break;
      }
      default: break;
    }
    return true;
  }
};

template <class J>
Result<J> parse_strict(std::string_view text) {
  DuplicateKeyGuard<J> guard;
  J parsed;
  try {
    parsed = J::parse(text.begin(), text.end(),
                      [&guard](int depth, nlohmann::json::parse_event_t event, J& value) {
                        return guard(depth, event, value);
                      });
  } catch (const nlohmann::json::exception& e) {
    return fail(AppError::invalid_input(std::string("json: ") + e.what()));
  }
  if (!guard.duplicate.empty()) {
    return fail(AppError::invalid_input("json: duplicate field `" + guard.duplicate + "`"));
  }
  return parsed;
}

}  // namespace

Result<Json> parse_json(std::string_view text) { return parse_strict<Json>(text); }
Result<OrderedJson> parse_ordered_json(std::string_view text) { return parse_strict<OrderedJson>(text); }

std::string describe_json_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer: return "integer `" + value.dump() + "`";
    case Json::value_t::number_unsigned: return "integer `" + value.dump() + "`";
    case Json::value_t::number_float: return "floating point `" + value.dump() + "`";
    case Json::value_t::string: return "string " + value.dump(-1, ' ', false, Json::error_handler_t::replace);
    case Json::value_t::array: return "sequence";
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
