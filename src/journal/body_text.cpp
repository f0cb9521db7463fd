/*
 * Turns an entry body into plain text by its format. ProseMirror JSON is walked for text nodes and
 * breaks. HTML has its tags stripped, with block tags becoming line breaks, and a few entities
 * decoded. Any other format is returned unchanged. Both converted forms pass through `tidy_lines`,
 * which collapses the white space in each line and drops empty lines.
 */
#include "journal/body_text.hpp"

#include <array>
#include <cstddef>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/unicode_text.hpp"

namespace tw {

namespace {

using Json = nlohmann::json;

// Matched against the lower-cased leading name of an opening or closing tag, so "</P>" and "<br/>"
// both count.
constexpr std::array<std::string_view, 21> kBlockTags = {
    "p",  "div", "br", "li",         "ul",  "ol",    "h1",      "h2",      "h3",     "h4",     "h5",
    "h6", "blockquote", "pre", "tr", "table", "section", "article", "header", "footer", "hr"};

// Decoded in this order, each over the whole text, so "&amp;lt;" ends as "&lt;".
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kEntities = {{
    {"&nbsp;", " "}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"},
}};

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_block_tag(std::string_view tag_text) {
  std::size_t pos = 0;
  while (pos < tag_text.size() && tag_text[pos] == '/') ++pos;
  tag_text = tag_text.substr(pos);
  // Leading white space only: trimming the end too would not change the name read below.
  while (!tag_text.empty()) {
    const DecodedChar c = decode_utf8_at(tag_text, 0);
    if (!is_white_space(c.value)) break;
    tag_text.remove_prefix(c.length);
  }
  std::string name;
  for (char c : tag_text) {
    if (!is_ascii_alnum(c)) break;
    // The name ends at the first byte that is not ASCII alphanumeric, so "h1 class=x" gives "h1".
    name.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
  }
  for (std::string_view block : kBlockTags) {
    if (name == block) return true;
  }
  return false;
}

std::string html_text(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  std::size_t pos = 0;
  while (pos < body.size()) {
    if (body[pos] != '<') {
      out.push_back(body[pos++]);
      continue;
    }
    // A '<' with no later '>' drops the rest of the body. For example, "a < b" keeps only "a ".
    const std::size_t close = body.find('>', pos + 1);
    const std::size_t end = close == std::string_view::npos ? body.size() : close;
    if (is_block_tag(body.substr(pos + 1, end - pos - 1))) out.push_back('\n');
    pos = close == std::string_view::npos ? body.size() : close + 1;
  }
  // Decoded after tags are stripped, so "&lt;p&gt;" ends as the text "<p>" and is not read as a
  // tag.
  for (const auto& [entity, replacement] : kEntities) out = replace_all(out, entity, replacement);
  return tidy_lines(out);
}

bool member_is_text(const Json& node, const char* key, std::string_view text) {
  const auto it = node.find(key);
  return it != node.end() && it->is_string() && it->get_ref<const std::string&>() == text;
}

// Depth first in document order, without recursion: documents come from outside and may nest deeply.
std::string prosemirror_text(const Json& doc) {
  // A node with a content array and the index of the next child to visit.
  struct Frame {
    const Json* node;
    std::size_t next_child;
  };
  std::string out;
  std::vector<Frame> stack;
  auto enter = [&](const Json& node) {
    if (!node.is_object()) return;
    // A text string is appended, or a hard break (either spelling) adds a newline; in both cases
    // the node's content is still visited.
    if (const auto text = node.find("text"); text != node.end() && text->is_string()) {
      out += text->get_ref<const std::string&>();
    } else if (member_is_text(node, "type", "hard_break") || member_is_text(node, "type", "hardBreak")) {
      out.push_back('\n');
    }
    if (const auto content = node.find("content"); content != node.end() && content->is_array()) {
      stack.push_back({&node, 0});
    }
  };
  enter(doc);
  while (!stack.empty()) {
    Frame& frame = stack.back();
    // Only nodes with an array content are pushed, so at() finds it.
    const Json& content = frame.node->at("content");
    if (frame.next_child < content.size()) {
      const Json& child = content[frame.next_child++];
      enter(child);  // may grow the stack; `frame` is not used after this
      continue;
    }
    // Each node other than the doc that has a content array ends with a newline after its
    // children; tidy_lines later drops the blank lines this makes.
    if (!member_is_text(*frame.node, "type", "doc")) out.push_back('\n');
    stack.pop_back();
  }
  return out;
}

}  // namespace

Result<std::string> body_text(std::string_view body, std::string_view body_format) {
  if (body_format == "prosemirror") {
    // An empty body gives empty text, not a parse error.
    if (body.empty()) return std::string();
    Json doc = Json::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded()) return fail(invalid_input("prosemirror body is not valid JSON"));
    if (!doc.is_object() || !member_is_text(doc, "type", "doc")) {
      return fail(invalid_input("prosemirror body must be an object with type \"doc\""));
    }
    return tidy_lines(prosemirror_text(doc));
  }
  if (body_format == "html") return html_text(body);
  // Any other format is returned as it is, without tidy_lines.
  return std::string(body);
}

std::string tidy_lines(std::string_view text) {
  std::string out;
  std::size_t line_start = 0;
  // `<=` also processes the last line after a final newline; an empty text gives one empty line
  // and an empty result.
  while (line_start <= text.size()) {
    std::size_t line_end = text.find('\n', line_start);
    if (line_end == std::string_view::npos) line_end = text.size();
    const auto words = split_white_space(text.substr(line_start, line_end - line_start));
    if (!words.empty()) {
      // Newlines go only between kept lines: " a  b \n\n c" becomes "a b\nc".
      if (!out.empty()) out.push_back('\n');
      for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0) out.push_back(' ');
        out += words[i];
      }
    }
    line_start = line_end + 1;
  }
  return out;
}

std::string replace_all(std::string_view text, std::string_view pattern, std::string_view replacement) {
  // An empty pattern would match at every position without advancing.
  if (pattern.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  // The search resumes after each match, so replaced text is never scanned again: "aa" in "aaa"
  // matches once.
  for (std::size_t hit = text.find(pattern); hit != std::string_view::npos; hit = text.find(pattern, pos)) {
    out.append(text.substr(pos, hit - pos));
    out.append(replacement);
    pos = hit + pattern.size();
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace tw
