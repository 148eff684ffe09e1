/*
 * Walks a parsed tree recursively and writes it as Markdown. Inline content gathers in one
 * paragraph buffer; block boundaries flush it through the line writer, which adds the prefixes of
 * the open quotes and list items. A block states the distance it wants from what precedes it, and
 * the writer turns that into line feeds once a line really follows. Emphasis, links, headings and
 * table cells first render their children into a temporary buffer, so that the result can be
 * trimmed or dropped. Pending text must be flushed before a prefix is pushed or popped, or it
 * lands in the wrong container.
 */
#include "platform/html_markdown.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

namespace vorn::html {

namespace {

// Each backslash hard break ("\\" and a line feed) as one space, for text
// that has to stay on one line. (Built anew rather than replaced in place.)
std::string hard_breaks_as_spaces(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '\n') {
      out += ' ';
      // Steps over the line feed as well, so the pair yields one space and not two.
      ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

template <std::size_t N>
bool one_of(std::string_view s, const std::array<std::string_view, N>& set) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

// Names that end the current paragraph. The array size has to match the list: with fewer names
// than the size, the rest would be empty views that match an empty name. Cells and rows are absent
// because table() walks them itself.
constexpr std::array<std::string_view, 41> block_names = {
    "address", "article", "aside",    "blockquote", "body",  "caption", "center",  "dd",     "details",
    "dialog",  "dir",     "div",      "dl",         "dt",    "fieldset", "figcaption", "figure", "footer",
    "form",    "h1",      "h2",       "h3",         "h4",    "h5",      "h6",      "header", "hgroup",
    "hr",      "html",    "li",       "main",       "menu",  "nav",     "ol",      "p",      "pre",
    "section", "summary", "table",    "ul",         "search"};

// Elements left out together with their whole subtree, so the text inside them is lost too.
constexpr std::array<std::string_view, 27> dropped_names = {
    "script", "style",  "noscript", "template", "head",   "title",  "meta",  "link",   "iframe",
    "object", "embed",  "video",    "audio",    "svg",    "math",   "select", "option", "button",
    "input",  "textarea", "canvas", "map",      "area",   "source", "track",  "frame",  "frameset"};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

bool is_block(const Document& doc, NodeId n) {
  return doc.is_element(n) && doc.ns(n) == Namespace::Html && one_of(doc.name(n), block_names);
}

// Elements outside the HTML namespace go whatever their name, so the inline code that runs after
// this check can compare names without looking at the namespace again.
bool is_dropped(const Document& doc, NodeId n) {
  if (doc.kind(n) == NodeKind::Comment || doc.kind(n) == NodeKind::Doctype) return true;
  return doc.is_element(n) && (doc.ns(n) != Namespace::Html || one_of(doc.name(n), dropped_names));
}

// Gives 1 to 6, or 0 for anything else, "hr" included. The node must be an element: name() of a
// text node is its data, so the text "h1" could pass for a heading.
int heading_level(const Document& doc, NodeId n) {
  const std::string& name = doc.name(n);
  if (doc.ns(n) == Namespace::Html && name.size() == 2 && name[0] == 'h' && name[1] >= '1' && name[1] <= '6')
    return name[1] - '0';
  return 0;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The address as a browser reads it for its scheme: C0 controls and spaces
// trimmed, tabs and line breaks removed, lower case.
std::string scheme_view(std::string_view url) {
  std::size_t b = 0, e = url.size();
  while (b < e && static_cast<unsigned char>(url[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(url[e - 1]) <= 0x20) --e;
  std::string out;
  // Sixteen characters are enough for the longest prefix compared, the eleven of "javascript:" or
  // "data:image/", and keep a long data address from being copied. The limit counts kept
  // characters, so removed tabs do not use it up.
  for (std::size_t i = b; i < e && out.size() < 16; ++i)
    if (url[i] != '\t' && url[i] != '\n' && url[i] != '\r') out += url[i];
  return lower(out);
}

// Compares the normalised start of the address, so " Java\tScript:x" (with a real tab) is seen as
// "javascript:x" and matches. A data address passes for an image when its type starts with
// "image/", and matches everywhere else.
bool unsafe_url(std::string_view url, bool image) {
  std::string s = scheme_view(url);
  if (s.starts_with("javascript:") || s.starts_with("vbscript:")) return true;
  if (s.starts_with("data:")) return !image || !s.starts_with("data:image/");
  return false;
}

// A raw space or closing parenthesis would end a Markdown link destination early. "a (1).png"
// becomes "a%20%281%29.png". Percent signs are left alone, so an address that is already encoded
// is not encoded twice.
std::string encode_url(std::string_view url) {
  std::string out;
  for (char c : url) {
    switch (c) {
      case ' ': out += "%20"; break;
      case '(': out += "%28"; break;
      case ')': out += "%29"; break;
      case '<': out += "%3C"; break;
      case '>': out += "%3E"; break;
      case '\n': case '\r': case '\t': break;
      default: out += c;
    }
  }
  return out;
}

// Returns a view into the argument, so the string behind it has to outlive the result and stay
// unmodified meanwhile.
std::string_view trim_spaces(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Takes raw text, without Markdown escapes, since backslashes are literal inside a code span. Text
// of white space alone gives an empty string, which tells the caller to write nothing.
std::string code_span(std::string text) {
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  if (trim_spaces(text).empty()) return {};
  std::size_t longest = 0, run = 0;
  for (char c : text) {
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  // The fence is one backtick longer than the longest run inside, so no run in the text can close
  // it: "a``b" gets three.
  std::string fence(longest + 1, '`');
  // A backtick at the edge would merge with the fence, and Markdown strips one space from each
  // side of a span. The padding handles both: "`x`" is written as "`` `x` ``".
  bool pad = text.front() == '`' || text.back() == '`' || text.front() == ' ' || text.back() == ' ';
  return fence + (pad ? " " : "") + text + (pad ? " " : "") + fence;
}

// Looks for a class word such as "language-cpp" or "lang-cpp" on the pre itself, then on its first
// code child; later code children are not consulted. A bare "language-" without a name is passed
// over.
std::string language_of(const Document& doc, NodeId pre) {
  auto from = [&](NodeId n) -> std::string {
    const std::string* cls = doc.attribute(n, "class");
    if (!cls) return {};
    std::string_view list = *cls;
    std::size_t i = 0;
    while (i < list.size()) {
      while (i < list.size() && is_space(list[i])) ++i;
      std::size_t start = i;
      while (i < list.size() && !is_space(list[i])) ++i;
      std::string_view word = list.substr(start, i - start);
      for (std::string_view p : {std::string_view("language-"), std::string_view("lang-")})
        if (word.starts_with(p) && word.size() > p.size()) {
          std::string lang(word.substr(p.size()));
          // A backtick in the info string would keep the line from opening a backtick fence.
          std::erase(lang, '`');
          std::erase(lang, '~');
          return lang;
        }
    }
    return {};
  };
  std::string lang = from(pre);
  if (!lang.empty()) return lang;
  for (NodeId c = doc.first_child(pre); c != no_node; c = doc.next_sibling(c))
    if (doc.is_html(c, "code")) return from(c);
  return {};
}

// Bounds the recursion, and with it the call stack, on deeply nested input. Below this depth an
// element's text is appended flat, without its formatting.
constexpr int max_depth = 400;

// Holds the state of one conversion. It keeps references to the document and the options, which
// must outlive it, and run() moves the output away, so an instance serves for a single run.
class Converter {
 public:
  Converter(const Document& doc, const MarkdownOptions& options) : doc_(doc), options_(options) {}

  std::string run(NodeId n) {
    if (doc_.kind(n) == NodeKind::Root) block_children(n, 0);
    else block_node(n, 0);
    flush_paragraph();
    // The writer puts line feeds before lines, not after them, so the last line is ended here. A
    // document that produced nothing stays an empty string.
    if (wrote_) out_ += '\n';
    return std::move(out_);
  }

 private:
  // One open container. A quote has "> " as its indent and no marker; the tenth item of a list has
  // the marker "10. " and four spaces as its indent, which aligns later lines with the item's
  // text.
  struct Level {
    std::string indent;
    std::string marker;  // written in place of the indent on the level's first line
  };

  const Document& doc_;
  const MarkdownOptions& options_;
  std::string out_;
  std::vector<Level> levels_;
  // The paragraph being collected, already escaped. Text collapses its white space before it gets
  // here, so a line feed in it belongs to a hard break.
  std::string para_;
  // True where the next word would begin an output line and may need an escape against being read
  // as block syntax.
  bool line_start_ = true;
  bool wrote_ = false;
  bool fresh_ = false;  // a container just opened: its first block keeps the container's separation
  // Line feeds due before the next line: 1 continues on the next line, 2 leaves one blank line
  // between. Ignored until something has been written.
  int sep_ = 0;
  int list_depth_ = 0;

  // ---- Writing lines -----------------------------------------------------------

  void open_block(int separation) {
    // Requests combine by maximum, so a block can widen the gap but not shrink it. Right after a
    // container opens they are ignored; otherwise a paragraph inside each list item would put
    // blank lines between the items.
    if (!fresh_) sep_ = std::max(sep_, separation);
  }

  void write_line(std::string_view text) {
    if (wrote_) {
      out_ += '\n';
      std::string blank;
      for (const Level& l : levels_) blank += l.indent;
      while (!blank.empty() && blank.back() == ' ') blank.pop_back();
      // Blank lines carry the container prefix without its trailing spaces: ">" inside a quote, so
      // that the quote goes on, and nothing inside a list item.
      for (int i = 1; i < sep_; ++i) {
        out_ += blank;
        out_ += '\n';
      }
    }
    for (Level& l : levels_) {
      // A marker is used up by the first line written under it, whichever block that line comes
      // from. Nested items that open together therefore share a line, as in "- - a".
      if (!l.marker.empty()) {
        out_ += l.marker;
        l.marker.clear();
      } else {
        out_ += l.indent;
      }
    }
    out_ += text;
    while (!out_.empty() && out_.back() == ' ') out_.pop_back();
    wrote_ = true;
    fresh_ = false;
    sep_ = 1;
  }

  void write_lines(std::string_view text) {
    std::size_t start = 0;
    while (true) {
      std::size_t nl = text.find('\n', start);
      write_line(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
      if (nl == std::string_view::npos) break;
      start = nl + 1;
    }
  }

  // Harmless when nothing is pending: blocks call it before and after their content without
  // checking, and white space alone leaves no line and no gap.
  void flush_paragraph() {
    std::string text = clean_paragraph(para_);
    para_.clear();
    line_start_ = true;
    if (text.empty()) return;
    open_block(2);
    write_lines(text);
  }

  // Trims each line and drops hard breaks at the end.
  static std::string clean_paragraph(std::string_view para) {
    std::string out;
    std::size_t start = 0;
    // The condition admits start == size, so the piece after a final line feed is handled too, and
    // empty input passes through once.
    while (start <= para.size()) {
      std::size_t nl = para.find('\n', start);
      if (nl == std::string_view::npos) nl = para.size();
      std::string_view line = trim_spaces(para.substr(start, nl - start));
      if (!out.empty()) out += '\n';
      out += line;
      start = nl + 1;
    }
    // A hard break needs text after it: an odd run of backslashes at the end
    // is a break marker and goes.
    while (true) {
      std::string trimmed(trim_spaces(out));
      std::size_t run = 0;
      while (run < trimmed.size() && trimmed[trimmed.size() - 1 - run] == '\\') ++run;
      // Literal backslashes were escaped to pairs, so an even run is text and stays. An odd run
      // ends in a break marker: "a\" followed by a line feed is trimmed to "a\" and then to "a".
      // The loop repeats because several breaks may end a paragraph.
      if (run % 2 == 0) return trimmed;
      trimmed.pop_back();
      out = std::move(trimmed);
    }
  }

  // ---- Inline ------------------------------------------------------------------

  void append_text(std::string_view text, bool collapse = true) {
    for (std::size_t i = 0; i < text.size();) {
      if (collapse && is_space(text[i])) {
        while (i < text.size() && is_space(text[i])) ++i;
        // Looks at the buffer, not at this text node, so white space also collapses across node
        // boundaries and none is added at the start of a paragraph or after a hard break.
        if (!para_.empty() && para_.back() != ' ' && para_.back() != '\n') para_ += ' ';
        continue;
      }
      std::size_t start = i;
      while (i < text.size() && !(collapse && is_space(text[i]))) ++i;
      append_word(text.substr(start, i - start));
    }
  }

  // Appends one non-empty word with the escapes Markdown needs. The characters escaped only at a
  // line start and those escaped everywhere form separate sets, so no character gets two
  // backslashes.
  void append_word(std::string_view word) {
    std::size_t i = 0;
    if (line_start_) {
      char c = word[0];
      if (c == '#' || c == '>' || c == '-' || c == '+' || c == '=') {
        para_ += '\\';
      } else if (c >= '0' && c <= '9') {
        std::size_t d = 0;
        while (d < word.size() && word[d] >= '0' && word[d] <= '9') ++d;
        // Digits followed by "." or ")" would start an ordered list. For "12.x" the digits are
        // copied, a backslash is added, and the loop below goes on at the dot, giving "12\.x".
        if (d < word.size() && (word[d] == '.' || word[d] == ')')) {
          para_.append(word.substr(0, d));
          para_ += '\\';
          i = d;
        }
      }
      line_start_ = false;
    }
    for (; i < word.size(); ++i) {
      char c = word[i];
      switch (c) {
        case '\\': case '`': case '*': case '_': case '[': case ']': case '<': case '~':
          para_ += '\\';
          break;
        case '&': {
          std::size_t j = i + 1;
          while (j < word.size() && (std::isalnum(static_cast<unsigned char>(word[j])) || word[j] == '#')) ++j;
          // An ampersand is escaped only where it looks like a character reference: the visible
          // text "&copy;" would otherwise turn into the symbol, while "a & b" needs nothing.
          if (j > i + 1 && j < word.size() && word[j] == ';') para_ += '\\';
          break;
        }
        default: break;
      }
      para_ += c;
    }
  }

  // Appends Markdown that is already finished, unescaped. What follows it is no longer at a line
  // start.
  void append_syntax(std::string_view s) {
    para_ += s;
    line_start_ = false;
  }

  // Renders the children of `n` inline into a separate buffer.
  std::string inline_capture(NodeId n, int depth) {
    std::string saved = std::move(para_);
    bool saved_start = line_start_;
    para_.clear();
    line_start_ = false;
    inline_children(n, depth);
    std::string captured = std::move(para_);
    para_ = std::move(saved);
    line_start_ = saved_start;
    return captured;
  }

  // White space just inside a closing delimiter would keep Markdown from recognising it, so the
  // content is trimmed and a trailing space moves outside: "b " in bold becomes "**b** ". Content
  // that trims to nothing gets no delimiters.
  void wrap(NodeId n, std::string_view delimiter, int depth) {
    std::string inner = inline_capture(n, depth);
    std::string_view core = trim_spaces(inner);
    bool lead = !inner.empty() && is_space(inner.front());
    bool trail = !inner.empty() && is_space(inner.back());
    if (lead && !para_.empty() && para_.back() != ' ' && para_.back() != '\n') para_ += ' ';
    if (!core.empty()) {
      append_syntax(delimiter);
      para_ += core;
      para_ += delimiter;
    }
    if (trail) para_ += ' ';
  }

  void inline_children(NodeId n, int depth) {
    for (NodeId c = doc_.first_child(n); c != no_node; c = doc_.next_sibling(c)) inline_node(c, depth + 1);
  }

  void inline_node(NodeId n, int depth) {
    if (doc_.kind(n) == NodeKind::Text) {
      append_text(doc_.text(n));
      return;
    }
    if (is_dropped(doc_, n) || !doc_.is_element(n)) return;
    // Tested after the dropped elements, so a script at this depth is still left out.
    if (depth > max_depth) {
      append_text(doc_.text_content(n));
      return;
    }
    const std::string& name = doc_.name(n);
    if (name == "strong" || name == "b") return wrap(n, "**", depth);
    if (name == "em" || name == "i" || name == "cite" || name == "dfn") return wrap(n, "*", depth);
    if (name == "del" || name == "s" || name == "strike") return wrap(n, "~~", depth);
    if (name == "code" || name == "kbd" || name == "samp" || name == "tt" || name == "pre") {
      // Uses the plain text of the subtree, so markup inside code disappears. A pre reaches this
      // point when it sits in inline content such as a table cell, where a fenced block cannot
      // stand.
      std::string span = code_span(doc_.text_content(n));
      if (!span.empty()) append_syntax(span);
      return;
    }
    if (name == "br") {
      para_ += "\\\n";
      line_start_ = true;
      return;
    }
    if (name == "img") return image(n);
    if (name == "a") return link(n, depth);
    // A block inside inline content cannot start a paragraph, so spaces keep its words apart:
    // "a<div>b</div>c" in a cell becomes "a b c".
    bool block = is_block(doc_, n) || name == "td" || name == "th" || name == "tr" || name == "li";
    if (block && !para_.empty() && para_.back() != ' ' && para_.back() != '\n') para_ += ' ';
    inline_children(n, depth);
    if (block && !para_.empty() && para_.back() != ' ' && para_.back() != '\n') para_ += ' ';
  }

  void image(NodeId n) {
    const std::string* src = doc_.attribute(n, "src");
    if (!src || trim_spaces(*src).empty()) return;
    if (options_.drop_unsafe_urls && unsafe_url(*src, true)) return;
    std::string alt;
    if (const std::string* a = doc_.attribute(n, "alt")) {
      for (char c : *a) {
        if (c == '\\' || c == '[' || c == ']') alt += '\\';
        // A line feed in the alternative text becomes a space, so the image stays on one line.
        alt += is_space(c) ? ' ' : c;
      }
    }
    append_syntax("![" + alt + "](" + encode_url(trim_spaces(*src)) + ")");
  }

  void link(NodeId n, int depth) {
    const std::string* href = doc_.attribute(n, "href");
    // When the address is missing, blank or refused by the options, the link is dropped but its
    // content is still rendered. A refused image, in contrast, vanishes entirely.
    bool keep = href && !trim_spaces(*href).empty() && !(options_.drop_unsafe_urls && unsafe_url(*href, false));
    if (!keep) return inline_children(n, depth);
    std::string inner = inline_capture(n, depth);
    std::string_view core = trim_spaces(inner);
    // A link without visible content writes nothing; past this point the captured text is known to
    // be non-empty, which front() and back() rely on.
    if (core.empty()) return;
    if (is_space(inner.front()) && !para_.empty() && para_.back() != ' ' && para_.back() != '\n') para_ += ' ';
    std::string text(core);
    // A hard break inside link text would end the line in the middle of it.
    text = hard_breaks_as_spaces(text);
    append_syntax("[" + text + "](" + encode_url(trim_spaces(*href)) + ")");
    if (is_space(inner.back())) para_ += ' ';
  }

  // ---- Blocks ------------------------------------------------------------------

  void block_children(NodeId n, int depth) {
    for (NodeId c = doc_.first_child(n); c != no_node; c = doc_.next_sibling(c)) block_node(c, depth + 1);
  }

  // Dispatches one node. Text and inline elements go on collecting in the paragraph buffer until a
  // block flushes it, so loose text in a div, before or after a p, becomes a paragraph of its own.
  void block_node(NodeId n, int depth) {
    if (doc_.kind(n) != NodeKind::Element || !is_block(doc_, n) || depth > max_depth) {
      if (doc_.kind(n) == NodeKind::Element && depth > max_depth) return inline_children(n, depth);
      return inline_node(n, depth);
    }
    const std::string& name = doc_.name(n);
    if (int level = heading_level(doc_, n)) return heading(n, level, depth);
    if (name == "p") {
      flush_paragraph();
      inline_children(n, depth);
      flush_paragraph();
      return;
    }
    if (name == "blockquote") {
      flush_paragraph();
      open_block(2);
      levels_.push_back({"> ", ""});
      fresh_ = true;
      block_children(n, depth);
      // The last text of the quote has to be written while its level is still on the stack, or it
      // would lose the "> " prefix.
      flush_paragraph();
      levels_.pop_back();
      // An empty quote writes no line and would leave the flag set, so the next block's request
      // for a gap would be ignored.
      fresh_ = false;
      sep_ = std::max(sep_, 2);
      return;
    }
    if (name == "ul" || name == "ol" || name == "menu" || name == "dir") return list(n, name == "ol", depth);
    if (name == "li") {  // an item outside a list
      flush_paragraph();
      block_children(n, depth);
      flush_paragraph();
      return;
    }
    if (name == "pre") return code_block(n);
    if (name == "hr") {
      flush_paragraph();
      // The blank line matters here: "---" directly under a paragraph line would turn that line
      // into a heading.
      open_block(2);
      write_line("---");
      sep_ = 2;
      return;
    }
    if (name == "table") return table(n, depth);
    // Every other block (div, section, figure, figcaption, dt, dd, ...) is a
    // boundary between paragraphs.
    flush_paragraph();
    block_children(n, depth);
    flush_paragraph();
  }

  void heading(NodeId n, int level, int depth) {
    flush_paragraph();
    std::string inner = inline_capture(n, depth);
    // Done before trimming, so that a trailing break becomes a space and goes away; trimming first
    // would take the line feed and leave its backslash.
    inner = hard_breaks_as_spaces(inner);
    std::string_view text = trim_spaces(inner);
    if (text.empty()) return;
    open_block(2);
    write_line(std::string(static_cast<std::size_t>(level), '#') + " " + std::string(text));
    sep_ = 2;
  }

  // A nested list follows its item's text on the next line, while an outermost one is set off by a
  // blank line. Items are separated by a single line feed, which keeps the list tight.
  void list(NodeId n, bool ordered, int depth) {
    flush_paragraph();
    open_block(list_depth_ > 0 ? 1 : 2);
    long number = 1;
    if (ordered) {
      if (const std::string* start = doc_.attribute(n, "start")) {
        std::string_view s = trim_spaces(*start);
        long v = 0;
        bool ok = !s.empty() && s.size() <= 9;
        for (char c : s) ok = ok && c >= '0' && c <= '9', v = v * 10 + (c - '0');
        if (ok) number = v;
      }
    }
    ++list_depth_;
    bool first = true;
    for (NodeId c = doc_.first_child(n); c != no_node; c = doc_.next_sibling(c)) {
      if (!doc_.is_html(c, "li")) {
        // Anything between the items, such as a list nested directly in a list, is rendered at the
        // level of the list, without a marker.
        block_node(c, depth + 1);
        continue;
      }
      flush_paragraph();
      if (!first) sep_ = std::max(sep_, 1);
      first = false;
      std::string marker = ordered ? std::to_string(number++) + ". " : "- ";
      levels_.push_back({std::string(marker.size(), ' '), marker});
      fresh_ = true;
      block_children(c, depth + 1);
      flush_paragraph();
      // A marker still pending means that the item produced no line. Writing an empty one keeps
      // the item, and the numbering, visible.
      if (!levels_.back().marker.empty()) write_line("");
      levels_.pop_back();
      fresh_ = false;
      sep_ = 1;
    }
    --list_depth_;
    sep_ = list_depth_ > 0 ? 1 : 2;
  }

  void code_block(NodeId n) {
    flush_paragraph();
    std::string text = doc_.text_content(n);
    // The closing fence starts on its own line anyway, so one final line feed would show up as an
    // extra empty line.
    if (text.ends_with('\n')) text.pop_back();
    std::size_t longest = 0, run = 0;
    for (char c : text) {
      run = c == '`' ? run + 1 : 0;
      longest = std::max(longest, run);
    }
    // At least three backticks, and one more than the longest run in the text: code containing
    // "```" gets a fence of four.
    std::string fence(std::max<std::size_t>(3, longest + 1), '`');
    open_block(2);
    write_line(fence + language_of(doc_, n));
    if (!text.empty()) {
      // Lines keep their own white space; the container prefix goes first.
      std::size_t start = 0;
      while (true) {
        std::size_t nl = text.find('\n', start);
        std::string_view line = std::string_view(text).substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        write_raw_line(line);
        if (nl == std::string::npos) break;
        start = nl + 1;
      }
    }
    write_line(fence);
    sep_ = 2;
  }

  // A line of a code block: its trailing white space is content.
  void write_raw_line(std::string_view line) {
    out_ += '\n';
    for (const Level& l : levels_) out_ += l.indent;
    out_ += line;
  }

  // Collects every row before writing, because the width of the table is that of its longest row.
  // Rows are taken from the table and its direct sections; a table nested in a cell is flattened
  // into that cell's text.
  void table(NodeId n, int depth) {
    flush_paragraph();
    std::vector<std::vector<std::string>> rows;
    std::string caption;
    auto row = [&](NodeId tr) {
      std::vector<std::string> cells;
      for (NodeId c = doc_.first_child(tr); c != no_node; c = doc_.next_sibling(c)) {
        if (!doc_.is_html(c, "td") && !doc_.is_html(c, "th")) continue;
        std::string cell = inline_capture(c, depth + 2);
        cell = hard_breaks_as_spaces(cell);
        std::string escaped;
        for (char ch : trim_spaces(cell)) {
          // A bare pipe would end the cell, even inside a code span.
          if (ch == '|') escaped += '\\';
          escaped += ch == '\n' ? ' ' : ch;
        }
        cells.push_back(std::move(escaped));
      }
      rows.push_back(std::move(cells));
    };
    for (NodeId c = doc_.first_child(n); c != no_node; c = doc_.next_sibling(c)) {
      if (doc_.is_html(c, "tr")) row(c);
      else if (doc_.is_html(c, "thead") || doc_.is_html(c, "tbody") || doc_.is_html(c, "tfoot")) {
        for (NodeId r = doc_.first_child(c); r != no_node; r = doc_.next_sibling(r))
          if (doc_.is_html(r, "tr")) row(r);
      } else if (doc_.is_html(c, "caption")) {
        caption = inline_capture(c, depth + 1);
      }
    }
    if (!trim_spaces(caption).empty()) {
      // The buffer was flushed at the start and the captures restored it, so it is empty here and
      // nothing is lost. The caption becomes a paragraph above the table.
      para_ = caption;
      flush_paragraph();
    }
    std::size_t columns = 0;
    for (const auto& r : rows) columns = std::max(columns, r.size());
    // Also covers a table without rows, so rows[0] below exists.
    if (columns == 0) return;
    open_block(2);
    auto line = [&](const std::vector<std::string>& cells) {
      std::string s = "|";
      for (std::size_t i = 0; i < columns; ++i) {
        s += ' ';
        if (i < cells.size()) s += cells[i];
        s += " |";
      }
      write_line(s);
    };
    // Markdown tables need a header, so the first row serves as one even when it has no th cells.
    // Shorter rows are filled up: one cell in a table of three columns gives "| a |  |  |".
    line(rows[0]);
    line(std::vector<std::string>(columns, "---"));
    for (std::size_t i = 1; i < rows.size(); ++i) line(rows[i]);
    sep_ = 2;
  }
};

}  // namespace

std::string to_markdown(const Document& doc, NodeId n, const MarkdownOptions& options) {
  return Converter(doc, options).run(n);
}

std::string to_markdown(std::string_view html, const MarkdownOptions& options) {
  Document doc = parse_document(html);
  // Starting at the body leaves the head out of the walk; the root is the fallback when no body is
  // found.
  std::vector<NodeId> body = doc.by_tag(doc.root(), "body");
  return to_markdown(doc, body.empty() ? doc.root() : body.front(), options);
}

}  // namespace vorn::html
