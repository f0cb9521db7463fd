/*
 * Writes and reads the manifest and the install marker as JSON. Writing builds a small Node tree
 * per record and prints the manifest indented and the marker compact, leaving out optional members
 * that are unset. Reading runs Parser over the whole text into a Value tree that keeps the
 * position after each value and key. read_record then matches that tree against a RecordShape and
 * calls a per-record lambda for each member, so type, length, range, unknown, duplicate and
 * missing-field errors all name a line and column. A record may come as an object keyed by field
 * name or as an array of its values in field order.
 */
#include "records.hpp"

#include <memory>
#include <set>

#include "text.hpp"

namespace tws {

// Gives the names read_kind accepts; any kind other than StartMenu is written as "Desktop".
std::string_view shortcut_kind_name(ShortcutKind kind) {
  return kind == ShortcutKind::StartMenu ? "StartMenu" : "Desktop";
}

// ---------------------------------------------------------------- writing

namespace {

std::string json_string(std::string_view s) {
  std::string out = "\"";
  static constexpr char kHex[] = "0123456789abcdef";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  return out + "\"";
}

// A tiny document model for writing both forms from one description. A member is a struct of its own rather
// than a std::pair: clang cannot check a pair's default constructor while Node is still incomplete.
struct Member;
// A Raw node holds already formatted JSON text (a number or a quoted string) that is copied
// verbatim. Object uses members and Array uses items; the other vectors stay empty.
struct Node {
  enum class Kind { Raw, Object, Array } kind = Kind::Raw;
  std::string raw;
  std::vector<Member> members;
  std::vector<Node> items;
};
struct Member {
  Member(std::string name, Node value) : first(std::move(name)), second(std::move(value)) {}
  std::string first;
  Node second;
};

Node raw(std::string text) { return Node{Node::Kind::Raw, std::move(text), {}, {}}; }
// Writes each byte as a decimal number, which read_bytes16 reads back as a u8.
Node bytes_node(const std::uint8_t* data, std::size_t n) {
  Node a{Node::Kind::Array, {}, {}, {}};
  for (std::size_t i = 0; i < n; ++i) a.items.push_back(raw(std::to_string(data[i])));
  return a;
}
Node file_id_node(const FileId& id) {
  Node o{Node::Kind::Object, {}, {}, {}};
  o.members.emplace_back("volume", raw(std::to_string(id.volume)));
  o.members.emplace_back("id", bytes_node(id.id.data(), id.id.size()));
  return o;
}
// Volume and index are always written beside the digest, and the file id only when present;
// read_seal_value treats file_id as optional.
Node seal_node(const Seal& s) {
  Node o{Node::Kind::Object, {}, {}, {}};
  o.members.emplace_back("sha256", raw(json_string(s.sha256)));
  o.members.emplace_back("volume", raw(std::to_string(s.volume)));
  o.members.emplace_back("index", raw(std::to_string(s.index)));
  if (s.file_id) o.members.emplace_back("file_id", file_id_node(*s.file_id));
  return o;
}

// Indents two spaces per level; the opening bracket goes where the caller left off, and the
// closing one is indented to `level`. Empty containers stay as [] or {}. Example: an object at
// level 0 whose member "a" holds [1] prints as {, then two spaces and "a": [, then four spaces and
// 1, then two spaces and ], then }, each on its own line.
void write_pretty(const Node& n, int level, std::string& out) {
  std::string pad(static_cast<std::size_t>(level) * 2, ' ');
  std::string inner(static_cast<std::size_t>(level + 1) * 2, ' ');
  switch (n.kind) {
    case Node::Kind::Raw: out += n.raw; return;
    case Node::Kind::Array:
      if (n.items.empty()) {
        out += "[]";
        return;
      }
      out += "[\n";
      for (std::size_t i = 0; i < n.items.size(); ++i) {
        out += inner;
        write_pretty(n.items[i], level + 1, out);
        out += i + 1 < n.items.size() ? ",\n" : "\n";
      }
      out += pad + "]";
      return;
    case Node::Kind::Object:
      if (n.members.empty()) {
        out += "{}";
        return;
      }
      out += "{\n";
      for (std::size_t i = 0; i < n.members.size(); ++i) {
        out += inner + json_string(n.members[i].first) + ": ";
        write_pretty(n.members[i].second, level + 1, out);
        out += i + 1 < n.members.size() ? ",\n" : "\n";
      }
      out += pad + "}";
      return;
  }
}

// Produces the same text with no whitespace at all; it is used for the install marker.
void write_compact(const Node& n, std::string& out) {
  switch (n.kind) {
    case Node::Kind::Raw: out += n.raw; return;
    case Node::Kind::Array:
      out += "[";
      for (std::size_t i = 0; i < n.items.size(); ++i) {
        if (i) out += ",";
        write_compact(n.items[i], out);
      }
      out += "]";
      return;
    case Node::Kind::Object:
      out += "{";
      for (std::size_t i = 0; i < n.members.size(); ++i) {
        if (i) out += ",";
        out += json_string(n.members[i].first) + ":";
        write_compact(n.members[i].second, out);
      }
      out += "}";
      return;
  }
}

}  // namespace

// Shortcut paths must be valid UTF-8 because the reader refuses strings that are not. A bad path
// fails the whole manifest rather than writing one that could not be read back.
Res<std::string> serialize_manifest(const Manifest& m) {
  Node o{Node::Kind::Object, {}, {}, {}};
  o.members.emplace_back("schema", raw(std::to_string(m.schema)));
  o.members.emplace_back("version", raw(json_string(m.version)));
  if (m.root) o.members.emplace_back("root", file_id_node(*m.root));
  if (m.install_id) o.members.emplace_back("install_id", bytes_node(m.install_id->data(), 16));
  if (m.marker) o.members.emplace_back("marker", seal_node(*m.marker));
  o.members.emplace_back("app", seal_node(m.app));
  o.members.emplace_back("maintenance", seal_node(m.maintenance));
  Node list{Node::Kind::Array, {}, {}, {}};
  for (const auto& s : m.shortcuts) {
    if (!is_valid_utf8(s.path)) return fail("path contains invalid UTF-8 characters");
    Node sc{Node::Kind::Object, {}, {}, {}};
    sc.members.emplace_back("kind", raw(json_string(shortcut_kind_name(s.kind))));
    sc.members.emplace_back("path", raw(json_string(s.path)));
    sc.members.emplace_back("seal", seal_node(s.seal));
    list.items.push_back(std::move(sc));
  }
  o.members.emplace_back("shortcuts", std::move(list));
  std::string out;
  write_pretty(o, 0, out);
  return out;
}

// Both members are always written, matching the two required fields of kMarkerShape.
std::string serialize_install_marker(const InstallMarker& m) {
  Node o{Node::Kind::Object, {}, {}, {}};
  o.members.emplace_back("install_id", bytes_node(m.install_id.data(), 16));
  o.members.emplace_back("root", file_id_node(m.root));
  std::string out;
  write_compact(o, out);
  return out;
}

// ---------------------------------------------------------------- reading

namespace {

// The line counts from 1, and column counts the bytes consumed on it, so just after advance past a
// character, column is that character's 1-based position.
struct Pos {
  int line = 1;
  int column = 0;
};

// Negative is kept apart from Integer so read_unsigned can call a negative number an invalid value
// rather than a wrong type. Numbers keep their source text and are converted only when read.
struct Value {
  enum class Kind { Null, Bool, Integer, Negative, Float, String, Array, Object } kind = Kind::Null;
  std::string text;  // string content, or the number's text
  bool boolean = false;
  std::vector<Value> items;
  std::vector<std::pair<std::string, Pos>> keys;  // object members: name and where reading of the name stopped
  std::vector<Value> member_values;
  Pos end;  // where reading stopped after this value
};

// A recursive-descent JSON reader over one string_view. i_ is the byte offset and pos_ the
// matching line and column, kept in step only through advance.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  // Anything other than whitespace after the one value fails, so the text must hold exactly one
  // value.
  Res<Value> document() {
    auto v = value();
    if (!v) return v;
    skip_ws();
    if (i_ < s_.size()) {
      advance();
      return fail_at("trailing characters");
    }
    return v;
  }


 private:
  std::unexpected<Error> fail_at(const std::string& what) {
    return fail(what + " at line " + std::to_string(pos_.line) + " column " + std::to_string(pos_.column));
  }

  void advance() {
    if (s_[i_] == '\n') {
      ++pos_.line;
      pos_.column = 0;
    } else {
      ++pos_.column;
    }
    ++i_;
  }
  void skip_ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) advance();
  }

  Res<Value> value() {
    // depth_ counts value calls in progress, so the 65th nested level fails. Failures return
    // straight out of the parse, so the count is restored only on success.
    if (++depth_ > 64) return fail_at("recursion limit exceeded");
    skip_ws();
    if (i_ >= s_.size()) return fail_at("EOF while parsing a value");
    Value v;
    char c = s_[i_];
    if (c == '{') {
      advance();
      v.kind = Value::Kind::Object;
      skip_ws();
      if (i_ < s_.size() && s_[i_] == '}') {
        advance();
      } else {
        for (;;) {
          skip_ws();
          if (i_ >= s_.size()) return fail_at("EOF while parsing an object");
          if (s_[i_] != '"') {
            advance();
            return fail_at("key must be a string");
          }
          auto key = string();
          if (!key) return fail(key.error());
          // The key is stored with the position just past its closing quote, which unknown and
          // duplicate field errors report.
          v.keys.emplace_back(*key, pos_);
          skip_ws();
          if (i_ >= s_.size()) return fail_at("EOF while parsing an object");
          if (s_[i_] != ':') {
            advance();
            return fail_at("expected `:`");
          }
          advance();
          auto member = value();
          if (!member) return member;
          v.member_values.push_back(std::move(*member));
          skip_ws();
          if (i_ >= s_.size()) return fail_at("EOF while parsing an object");
          if (s_[i_] == ',') {
            advance();
            continue;
          }
          if (s_[i_] == '}') {
            advance();
            break;
          }
          advance();
          return fail_at("expected `,` or `}`");
        }
      }
    } else if (c == '[') {
      advance();
      v.kind = Value::Kind::Array;
      skip_ws();
      if (i_ < s_.size() && s_[i_] == ']') {
        advance();
      } else {
        for (;;) {
          auto item = value();
          if (!item) return item;
          v.items.push_back(std::move(*item));
          skip_ws();
          if (i_ >= s_.size()) return fail_at("EOF while parsing a list");
          if (s_[i_] == ',') {
            advance();
            continue;
          }
          if (s_[i_] == ']') {
            advance();
            break;
          }
          advance();
          return fail_at("expected `,` or `]`");
        }
      }
    } else if (c == '"') {
      auto text = string();
      if (!text) return fail(text.error());
      v.kind = Value::Kind::String;
      v.text = std::move(*text);
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      // Follows the JSON number grammar: an optional minus, then "0" or a digit run without a
      // leading zero, then an optional fraction and exponent, each needing at least one digit.
      // "-", "01", "1." and "1e" all fail.
      std::size_t start = i_;
      if (c == '-') advance();
      if (i_ >= s_.size() || !(s_[i_] >= '0' && s_[i_] <= '9')) return fail_at("invalid number");
      if (s_[i_] == '0' && i_ + 1 < s_.size() && s_[i_ + 1] >= '0' && s_[i_ + 1] <= '9') {
        advance();
        return fail_at("invalid number");
      }
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') advance();
      bool is_float = false;
      if (i_ < s_.size() && s_[i_] == '.') {
        is_float = true;
        advance();
        if (i_ >= s_.size() || !(s_[i_] >= '0' && s_[i_] <= '9')) return fail_at("invalid number");
        while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') advance();
      }
      if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
        is_float = true;
        advance();
        if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) advance();
        if (i_ >= s_.size() || !(s_[i_] >= '0' && s_[i_] <= '9')) return fail_at("invalid number");
        while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') advance();
      }
      v.text = std::string(s_.substr(start, i_ - start));
      // Any fraction or exponent makes the value Float, even "1.0"; otherwise a leading minus
      // makes it Negative, "-0" included.
      v.kind = is_float ? Value::Kind::Float : (c == '-' ? Value::Kind::Negative : Value::Kind::Integer);
    } else if (s_.substr(i_, 4) == "null") {
      for (int k = 0; k < 4; ++k) advance();
      v.kind = Value::Kind::Null;
    } else if (s_.substr(i_, 4) == "true") {
      for (int k = 0; k < 4; ++k) advance();
      v.kind = Value::Kind::Bool;
      v.boolean = true;
    } else if (s_.substr(i_, 5) == "false") {
      for (int k = 0; k < 5; ++k) advance();
      v.kind = Value::Kind::Bool;
    } else {
      advance();
      return fail_at("expected value");
    }
    --depth_;
    v.end = pos_;
    return v;
  }

  // Encodes a code point as one to four UTF-8 bytes; string() never passes a surrogate here, so
  // each result is valid UTF-8.
  static void put_utf8(std::string& out, unsigned long cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // Reads exactly four hex digits of either case, most significant first; running out of text or
  // meeting a non-hex digit fails.
  Res<unsigned long> hex4() {
    unsigned long v = 0;
    for (int k = 0; k < 4; ++k) {
      if (i_ >= s_.size()) return fail_at("EOF while parsing a string");
      char h = s_[i_];
      advance();
      v <<= 4;
      if (h >= '0' && h <= '9') v |= static_cast<unsigned long>(h - '0');
      else if (h >= 'a' && h <= 'f') v |= static_cast<unsigned long>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F') v |= static_cast<unsigned long>(h - 'A' + 10);
      else return fail_at("invalid escape");
    }
    return v;
  }

  // Called with i_ on the opening quote; returns the unescaped content with i_ past the closing
  // quote. Raw control bytes are refused. The final UTF-8 check catches invalid raw bytes that
  // were copied through unescaped.
  Res<std::string> string() {
    advance();  // opening quote
    std::string out;
    for (;;) {
      if (i_ >= s_.size()) return fail_at("EOF while parsing a string");
      char c = s_[i_];
      advance();
      if (c == '"') break;
      if (static_cast<unsigned char>(c) < 0x20) return fail_at("control character (\\u0000-\\u001F) found while parsing a string");
      if (c != '\\') {
        out += c;
        continue;
      }
      if (i_ >= s_.size()) return fail_at("EOF while parsing a string");
      char e = s_[i_];
      advance();
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          auto cp = hex4();
          if (!cp) return fail(cp.error());
          unsigned long code = *cp;
          if (code >= 0xD800 && code <= 0xDBFF) {
            if (s_.substr(i_, 2) != "\\u") return fail_at("lone leading surrogate in hex escape");
            advance();
            advance();
            auto lo = hex4();
            if (!lo) return fail(lo.error());
            if (*lo < 0xDC00 || *lo > 0xDFFF) return fail_at("lone leading surrogate in hex escape");
            code = 0x10000 + ((code - 0xD800) << 10) + (*lo - 0xDC00);
          } else if (code >= 0xDC00 && code <= 0xDFFF) {
            return fail_at("lone trailing surrogate in hex escape");
          }
          put_utf8(out, code);
          break;
        }
        default: return fail_at("invalid escape");
      }
    }
    if (!is_valid_utf8(out)) return fail_at("invalid unicode code point");
    return out;
  }

  std::string_view s_;
  std::size_t i_ = 0;
  Pos pos_;
  int depth_ = 0;
};

std::string at(const Pos& p) { return " at line " + std::to_string(p.line) + " column " + std::to_string(p.column); }

std::string describe(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return std::string("boolean `") + (v.boolean ? "true" : "false") + "`";
    case Value::Kind::Integer: return "integer `" + v.text + "`";
    case Value::Kind::Negative: return "integer `" + v.text + "`";
    case Value::Kind::Float: return "floating point `" + v.text + "`";
    case Value::Kind::String: return "string " + json_string(v.text);
    case Value::Kind::Array: return "sequence";
    case Value::Kind::Object: return "map";
  }
  return "value";
}

std::unexpected<Error> invalid_type(const Value& v, std::string_view expected) {
  return fail("invalid type: " + describe(v) + ", expected " + std::string(expected) + at(v.end));
}

// Converts the decimal text digit by digit. Overflow past 64 bits is reported as out of range, and
// a value above the width's maximum as invalid. For u8: "255" is read, "256" and "-1" fail as
// invalid values, and "1.5" fails as an invalid type.
Res<std::uint64_t> read_unsigned(const Value& v, int bits) {
  std::string expected = bits == 8 ? "u8" : bits == 32 ? "u32" : "u64";
  if (v.kind == Value::Kind::Negative) {
    return fail("invalid value: " + describe(v) + ", expected " + expected + at(v.end));
  }
  if (v.kind != Value::Kind::Integer) return invalid_type(v, expected);
  std::uint64_t n = 0;
  bool overflow = false;
  for (char c : v.text) {
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Flags n * 10 + d exceeding UINT64_MAX before it is computed; the wrapped n is then never
    // returned.
    if (n > (UINT64_MAX - d) / 10) overflow = true;
    n = n * 10 + d;
  }
  std::uint64_t max = bits == 64 ? UINT64_MAX : ((std::uint64_t{1} << bits) - 1);
  if (overflow) return fail("number out of range" + at(v.end));
  if (n > max) return fail("invalid value: integer `" + v.text + "`, expected " + expected + at(v.end));
  return n;
}

Res<std::string> read_string(const Value& v) {
  if (v.kind != Value::Kind::String) return invalid_type(v, "a string");
  return v.text;
}

// Requires an array of exactly 16 items, each a u8.
Res<std::array<std::uint8_t, 16>> read_bytes16(const Value& v) {
  if (v.kind != Value::Kind::Array) return invalid_type(v, "an array of length 16");
  if (v.items.size() != 16) {
    return fail("invalid length " + std::to_string(v.items.size()) + ", expected an array of length 16" + at(v.end));
  }
  std::array<std::uint8_t, 16> out{};
  for (std::size_t i = 0; i < 16; ++i) {
    auto b = read_unsigned(v.items[i], 8);
    if (!b) return fail(b.error());
    out[i] = static_cast<std::uint8_t>(*b);
  }
  return out;
}

// Walks the members of a record given as an object or as an array of its values in declaration order.
// `on_member(index, value)` reads one member; unknown members are refused unless `skip_unknown`.
struct RecordShape {
  std::string name;  // "Manifest"
  std::vector<std::string> fields;
  std::vector<bool> required;
  std::string unknown_expected;  // "one of `a`, `b`" or "`a` or `b`"
  bool skip_unknown = false;
};

template <class OnMember>
Status read_record(const Value& v, const RecordShape& shape, OnMember&& on_member) {
  std::vector<bool> seen(shape.fields.size(), false);
  if (v.kind == Value::Kind::Array) {
    if (v.items.size() != shape.fields.size()) {
      return fail("invalid length " + std::to_string(v.items.size()) + ", expected struct " + shape.name + " with " +
                  std::to_string(shape.fields.size()) + " elements" + at(v.end));
    }
    for (std::size_t i = 0; i < v.items.size(); ++i) {
      if (auto r = on_member(i, v.items[i]); !r) return r;
    }
    return {};
  }
  if (v.kind != Value::Kind::Object) return invalid_type(v, "struct " + shape.name);
  for (std::size_t m = 0; m < v.keys.size(); ++m) {
    const auto& [key, key_end] = v.keys[m];
    std::size_t index = shape.fields.size();
    for (std::size_t f = 0; f < shape.fields.size(); ++f) {
      if (shape.fields[f] == key) index = f;
    }
    if (index == shape.fields.size()) {
      if (shape.skip_unknown) continue;
      return fail("unknown field `" + key + "`, expected " + shape.unknown_expected + at(key_end));
    }
    if (seen[index]) return fail("duplicate field `" + key + "`" + at(key_end));
    seen[index] = true;
    if (auto r = on_member(index, v.member_values[m]); !r) return r;
  }
  for (std::size_t f = 0; f < shape.fields.size(); ++f) {
    if (!seen[f] && shape.required[f]) return fail("missing field `" + shape.fields[f] + "`" + at(v.end));
  }
  return {};
}

const RecordShape kFileIdShape{"FileId", {"volume", "id"}, {true, true}, "`volume` or `id`", false};
// Seal is the one shape that skips unknown members, so its empty unknown_expected is never shown;
// file_id is its only optional field.
const RecordShape kSealShape{"Seal", {"sha256", "volume", "index", "file_id"}, {true, true, true, false}, "", true};
const RecordShape kShortcutShape{
    "Shortcut", {"kind", "path", "seal"}, {true, true, true}, "one of `kind`, `path`, `seal`", false};
const RecordShape kMarkerShape{
    "InstallMarker", {"install_id", "root"}, {true, true}, "`install_id` or `root`", false};
// root, install_id and marker are optional; each may be absent or null.
const RecordShape kManifestShape{
    "Manifest",
    {"schema", "version", "root", "install_id", "marker", "app", "maintenance", "shortcuts"},
    {true, true, false, false, false, true, true, true},
    "one of `schema`, `version`, `root`, `install_id`, `marker`, `app`, `maintenance`, `shortcuts`",
    false};

Res<FileId> read_file_id_value(const Value& v) {
  FileId id;
  auto r = read_record(v, kFileIdShape, [&](std::size_t i, const Value& m) -> Status {
    if (i == 0) {
      auto n = read_unsigned(m, 64);
      if (!n) return fail(n.error());
      id.volume = *n;
    } else {
      auto b = read_bytes16(m);
      if (!b) return fail(b.error());
      id.id = *b;
    }
    return {};
  });
  if (!r) return fail(r.error());
  return id;
}

Res<Seal> read_seal_value(const Value& v) {
  Seal s;
  auto r = read_record(v, kSealShape, [&](std::size_t i, const Value& m) -> Status {
    switch (i) {
      case 0: {
        auto t = read_string(m);
        if (!t) return fail(t.error());
        s.sha256 = *t;
        return {};
      }
      case 1: {
        auto n = read_unsigned(m, 32);
        if (!n) return fail(n.error());
        s.volume = static_cast<std::uint32_t>(*n);
        return {};
      }
      case 2: {
        auto n = read_unsigned(m, 64);
        if (!n) return fail(n.error());
        s.index = *n;
        return {};
      }
      default: {
        // An explicit null file_id leaves the seal without one, the same as omitting the member.
        if (m.kind == Value::Kind::Null) return {};
        auto id = read_file_id_value(m);
        if (!id) return fail(id.error());
        s.file_id = *id;
        return {};
      }
    }
  });
  if (!r) return fail(r.error());
  return s;
}

Res<ShortcutKind> read_kind(const Value& v) {
  const Value* name = &v;
  std::string text;
  // Accepts the plain string form "Desktop", or an object with that name as its single key and
  // null as its value; anything else is a type error.
  if (v.kind == Value::Kind::Object && v.keys.size() == 1 && v.member_values[0].kind == Value::Kind::Null) {
    text = v.keys[0].first;
  } else if (v.kind == Value::Kind::String) {
    text = v.text;
  } else {
    return invalid_type(*name, "enum ShortcutKind");
  }
  if (text == "StartMenu") return ShortcutKind::StartMenu;
  if (text == "Desktop") return ShortcutKind::Desktop;
  return fail("unknown variant `" + text + "`, expected `StartMenu` or `Desktop`" + at(v.end));
}

Res<Shortcut> read_shortcut_value(const Value& v) {
  Shortcut s;
  auto r = read_record(v, kShortcutShape, [&](std::size_t i, const Value& m) -> Status {
    if (i == 0) {
      auto k = read_kind(m);
      if (!k) return fail(k.error());
      s.kind = *k;
    } else if (i == 1) {
      auto t = read_string(m);
      if (!t) return fail(t.error());
      s.path = *t;
    } else {
      auto seal = read_seal_value(m);
      if (!seal) return fail(seal.error());
      s.seal = *seal;
    }
    return {};
  });
  if (!r) return fail(r.error());
  return s;
}

}  // namespace

// The whole text is parsed before any member is read; members are then mapped by their index in
// kManifestShape, and one bad shortcut fails the whole manifest.
Res<Manifest> deserialize_manifest(std::string_view bytes) {
  Parser parser(bytes);
  auto doc = parser.document();
  if (!doc) return fail(doc.error());
  Manifest m;
  auto r = read_record(*doc, kManifestShape, [&](std::size_t i, const Value& v) -> Status {
    switch (i) {
      case 0: {
        auto n = read_unsigned(v, 32);
        if (!n) return fail(n.error());
        m.schema = static_cast<std::uint32_t>(*n);
        return {};
      }
      case 1: {
        auto t = read_string(v);
        if (!t) return fail(t.error());
        m.version = *t;
        return {};
      }
      case 2: {
        if (v.kind == Value::Kind::Null) return {};
        auto id = read_file_id_value(v);
        if (!id) return fail(id.error());
        m.root = *id;
        return {};
      }
      case 3: {
        if (v.kind == Value::Kind::Null) return {};
        auto b = read_bytes16(v);
        if (!b) return fail(b.error());
        m.install_id = *b;
        return {};
      }
      case 4: {
        if (v.kind == Value::Kind::Null) return {};
        auto s = read_seal_value(v);
        if (!s) return fail(s.error());
        m.marker = *s;
        return {};
      }
      // app and maintenance are both required seals and are read the same way.
      case 5:
      case 6: {
        auto s = read_seal_value(v);
        if (!s) return fail(s.error());
        (i == 5 ? m.app : m.maintenance) = *s;
        return {};
      }
      default: {
        if (v.kind != Value::Kind::Array) return invalid_type(v, "a sequence");
        for (const auto& item : v.items) {
          auto s = read_shortcut_value(item);
          if (!s) return fail(s.error());
          m.shortcuts.push_back(*s);
        }
        return {};
      }
    }
  });
  if (!r) return fail(r.error());
  return m;
}

// Both members are required, and neither may be null.
Res<InstallMarker> deserialize_install_marker(std::string_view bytes) {
  Parser parser(bytes);
  auto doc = parser.document();
  if (!doc) return fail(doc.error());
  InstallMarker m;
  auto r = read_record(*doc, kMarkerShape, [&](std::size_t i, const Value& v) -> Status {
    if (i == 0) {
      auto b = read_bytes16(v);
      if (!b) return fail(b.error());
      m.install_id = *b;
    } else {
      auto id = read_file_id_value(v);
      if (!id) return fail(id.error());
      m.root = *id;
    }
    return {};
  });
  if (!r) return fail(r.error());
  return m;
}

}  // namespace tws
