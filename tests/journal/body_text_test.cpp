/*
 * Tests body_text, which derives an entry's search text from its body according to the body
 * format. ProseMirror bodies are parsed as JSON and walked node by node, HTML bodies lose their
 * tags and have entities decoded, and every other format comes back exactly as written. Each case
 * compares the whole output string, so white-space tidying is checked along with the extraction.
 * Bodies that do not parse, or that are not a doc object, must fail with the exact invalid_input
 * message. A 200000-level document checks that deep nesting still yields its text.
 */
#include "journal/body_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tw {
namespace {

// One table row: name labels a failure, format picks the reader, and expected is the whole text
// that body must give.
struct TextCase {
  const char* name;
  std::string format;
  std::string body;
  std::string expected;
};

TEST(BodyText, DerivesSearchTextPerFormat) {
  const TextCase cases[] = {
      {"empty prosemirror needs no parsing", "prosemirror", "", ""},
      {"two paragraphs are two lines", "prosemirror",
       R"({"type":"doc","content":[{"type":"paragraph","content":[{"type":"text","text":"Hello"}]},)"
       R"({"type":"paragraph","content":[{"type":"text","text":"World"}]}]})",
       "Hello\nWorld"},
      {"hard breaks of both spellings split lines", "prosemirror",
       R"({"type":"doc","content":[{"type":"paragraph","content":[{"type":"text","text":"a"},)"
       R"({"type":"hard_break"},{"type":"text","text":"b"},{"type":"hardBreak"},{"type":"text","text":"c"}]}]})",
       "a\nb\nc"},
      {"a paragraph of spaces yields no line", "prosemirror",
       R"({"type":"doc","content":[{"type":"paragraph","content":[{"type":"text","text":"   "}]},)"
       R"({"type":"paragraph","content":[{"type":"text","text":" x \t y "}]}]})",
       "x y"},
      {"a node gives its own text and its children's; non-objects give nothing", "prosemirror",
       R"({"type":"doc","text":"t","content":[1,"s",{"text":"u","content":[{"text":"v","content":[]},{"text":"w"}]}]})",
       "tuv\nw"},
      {"two html paragraphs are two lines", "html", "<p>One</p><P class=\"x\">Two</P>", "One\nTwo"},
      {"an inline tag keeps the word whole", "html", "<p>wo<span>r</span>d</p>", "word"},
      {"a self-closing block tag and a comment", "html", "a<br/>b<!-- note -->c", "a\nbc"},
      {"white space between < and / hides the block name", "html", "a< /p>b", "ab"},
      {"an unclosed tag drops the rest", "html", "keep <p drop this", "keep"},
      {"&amp; is decoded last", "html", "&amp;lt; &lt;b&gt; &quot;q&quot; it&#39;s &copy;",
       "&lt; <b> \"q\" it's &copy;"},
      {"repeated &nbsp; vanish in tidying", "html", "<div>&nbsp;&nbsp;&nbsp;word</div>", "word"},
      {"all 21 block tags break lines", "html",
       "a<div>b<li>c<ul>d<ol>e<h1>f<h2>g<h3>h<h4>i<h5>j<h6>k<blockquote>l<pre>m<tr>n<table>o<section>p"
       "<article>q<header>r<footer>s<hr>t<br>u<p>v<td>w<span>x",
       "a\nb\nc\nd\ne\nf\ng\nh\ni\nj\nk\nl\nm\nn\no\np\nq\nr\ns\nt\nu\nvwx"},
      {"markdown stays as written", "markdown", "# T\r\n\n\n  indented  ", "# T\r\n\n\n  indented  "},
      {"plain stays as written", "plain", "  a  b ", "  a  b "},
      {"unknown formats stay as written", "HTML", "<p>x</p>", "<p>x</p>"},
  };
  // The message after << is only built when the assertion fails, so error() is read only on a
  // failed result, and ASSERT ends the loop at the first case that errors.
  for (const TextCase& c : cases) {
    auto text = body_text(c.body, c.format);
    ASSERT_TRUE(text) << c.name << ": " << text.error().display();
    EXPECT_EQ(*text, c.expected) << c.name;
  }
}

// Text after a complete object counts as invalid JSON, like a broken object does; valid JSON that
// is not an object whose type is doc (an array, a bare string, another node type, or no type) gets
// the second message.
TEST(BodyText, RefusesProsemirrorThatIsNotADocument) {
  const std::string not_doc = "prosemirror body must be an object with type \"doc\"";
  const std::pair<std::string, std::string> cases[] = {
      {"{not json", "prosemirror body is not valid JSON"},
      {"{\"type\":\"doc\"} trailing", "prosemirror body is not valid JSON"},
      {"[]", not_doc},
      {"{\"type\":\"paragraph\"}", not_doc},
      {"{\"content\":[]}", not_doc},
      {"\"doc\"", not_doc},
  };
  for (const auto& [body, message] : cases) {
    auto text = body_text(body, "prosemirror");
    ASSERT_FALSE(text) << body;
    EXPECT_EQ(text.error(), AppError::invalid_input(message)) << body;
  }
}

// The document nests 200000 content arrays; the only text sits at the innermost level, so the walk
// must reach it and return "deep" without running out of stack.
TEST(BodyText, DeepDocumentsDoNotExhaustTheStack) {
  std::string body = R"({"type":"doc","content":[)";
  const int depth = 200000;
  for (int i = 0; i < depth; ++i) body += R"({"content":[)";
  body += R"({"text":"deep"})";
  for (int i = 0; i < depth; ++i) body += "]}";
  body += "]}";
  auto text = body_text(body, "prosemirror");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "deep");
}

// tidy_lines trims each line, folds runs of spaces, U+3000 and U+00A0 into one space, accepts
// \r\n, and drops empty lines. replace_all works left to right without overlap ("aaa" gives "ba"),
// and an empty pattern leaves the text unchanged.
TEST(BodyText, TidyLinesAndReplaceAll) {
  EXPECT_EQ(tidy_lines(" a \u3000 b \r\n\n\u00a0\nc"), "a b\nc");
  EXPECT_EQ(replace_all("aaa", "aa", "b"), "ba");
  EXPECT_EQ(replace_all("abc", "", "x"), "abc");
}

}  // namespace
}  // namespace tw
