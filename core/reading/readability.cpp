/*
 * Extracts the readable article from an HTML page by scoring blocks of text. Readability::parse
 * thins the raw markup, builds the tree, reads metadata while JSON-LD scripts are still in it,
 * prepares the tree once, and then lets Grabber work on copies of it under up to four flag sets of
 * falling strictness. Each grab removes unlikely nodes, credits the ancestors of text blocks,
 * picks and widens the best one, adds fitting siblings and cleans the result. Scores and sums live
 * in arrays indexed by NodeId, so they must be grown or recomputed after nodes are created. The
 * longest or first sufficient attempt supplies the HTML, text and Markdown; standardize_article is
 * a separate pass over an HTML fragment.
 */
#include "core/reading/readability.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <unordered_map>
#include <utility>

#include "base/text.hpp"
#include "platform/html.hpp"
#include "platform/html_markdown.hpp"
#include "platform/json.hpp"
#include "platform/regex.hpp"
#include "platform/url.hpp"

namespace vorn::reading {

namespace {

using html::Document;
using html::NodeId;
using html::no_node;

// ---- Patterns ------------------------------------------------------------------

struct Patterns {
  // The initializer in patterns() fills these members by position. They share one type, so a
  // swapped pair would compile and silently match the wrong thing; keep both orders the same.
  regex::Regex unlikely, maybe, positive, negative, byline, videos, share, hash_url, sentence_end;
  regex::Regex title_separator, title_hierarchical, title_before_last, title_after_first, title_separators;
  regex::Regex article_type;
};

// Compiles the patterns once, on first use, and shares them afterwards. Each compile result is
// dereferenced without a check, so a pattern edited here must be valid for the regex engine.
const Patterns& patterns() {
  static const Patterns p = [] {
    auto c = [](std::string_view s) { return *regex::Regex::compile(s); };
    return Patterns{
        c("(?i)-ad-|ai2html|banner|breadcrumbs|combx|comment|community|cover-wrap|disqus|extra|footer|gdpr|header|"
          "legends|menu|related|remark|replies|rss|shoutbox|sidebar|skyscraper|social|sponsor|supplemental|"
          "ad-break|agegate|pagination|pager|popup|yom-remote"),
        c("(?i)and|article|body|column|content|main|mathjax|shadow"),
        c("(?i)article|body|content|entry|hentry|h-entry|main|page|pagination|post|text|blog|story"),
        c("(?i)-ad-|hidden|^hid$| hid$| hid |^hid |banner|combx|comment|com-|contact|footer|gdpr|masthead|media|"
          "meta|outbrain|promo|related|scroll|share|shoutbox|sidebar|skyscraper|sponsor|shopping|tags|widget"),
        c("(?i)byline|author|dateline|writtenby|p-author"),
        c("(?i)//(www\\.)?((dailymotion|youtube|youtube-nocookie|player\\.vimeo|v\\.qq)\\.com|"
          "(archive|upload\\.wikimedia)\\.org|player\\.twitch\\.tv)"),
        c("(?i)(\\b|_)(share|sharedaddy)(\\b|_)"),
        c("^#.+"),
        c("\\.( |$)"),
        c(" [|\\-–—\\\\/>»] "),
        c(" [\\\\/>»] "),
        c("^(.*)[|\\-–—\\\\/>»] .*$"),
        c("^[^|\\-–—\\\\/>»]*[|\\-–—\\\\/>»](.*)$"),
        c("[|\\-–—\\\\/>»]+"),
        c("^(Article|AdvertiserContentArticle|NewsArticle|AnalysisNewsArticle|AskPublicNewsArticle|"
          "BackgroundNewsArticle|OpinionNewsArticle|ReportageNewsArticle|ReviewNewsArticle|Report|"
          "SatiricalArticle|ScholarlyArticle|MedicalScholarlyArticle|SocialMediaPosting|BlogPosting|"
          "LiveBlogPosting|DiscussionForumPosting|TechArticle|APIReference)$"),
    };
  }();
  return p;
}

// ---- Small text helpers --------------------------------------------------------

bool is_space_cp(char32_t c) { return text::is_white_space(c); }

// Characters of the text with every run of white space counted once (the
// length of the text as the algorithm reads it, before trimming).
struct TextMeasure {
  std::size_t chars = 0;
  std::size_t commas = 0;
  bool has_content = false;  // some character that is not white space
};

// Walks the text by code point. For "a,  b" it counts 4 characters (the two spaces as one) and 1
// comma. The full-width comma U+FF0C counts like the ASCII one, so Chinese prose earns comma
// points too.
TextMeasure measure(std::string_view s) {
  TextMeasure m;
  bool in_space = false;
  std::size_t i = 0;
  while (i < s.size()) {
    auto d = text::decode_utf8(s, i);
    char32_t c = d ? d->code_point : 0xFFFD;
    // An undecodable byte counts as one replacement character and moves the position by 1, so the
    // loop ends on broken UTF-8 as well.
    i += d ? d->length : 1;
    if (is_space_cp(c)) {
      if (!in_space) ++m.chars;
      in_space = true;
      continue;
    }
    in_space = false;
    ++m.chars;
    m.has_content = true;
    switch (c) {
      case 0x2C: case 0x60C: case 0xFE50: case 0xFE10: case 0xFE11: case 0x2E41: case 0x2E34: case 0x2E32: case 0xFF0C:
        ++m.commas;
        break;
      default: break;
    }
  }
  return m;
}

// Turns each run of white space into one space and trims both ends. A space is written just before
// the next visible character, so a trailing run is not written at all. Undecodable bytes are
// copied unchanged.
std::string collapse(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool pending = false;
  std::size_t i = 0;
  while (i < s.size()) {
    auto d = text::decode_utf8(s, i);
    std::size_t len = d ? d->length : 1;
    if (d && is_space_cp(d->code_point)) {
      // Stays false while nothing has been written, which drops leading white space.
      pending = !out.empty();
    } else {
      if (pending) out += ' ';
      pending = false;
      out.append(s, i, len);
    }
    i += len;
  }
  return out;
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::size_t word_count(std::string_view s) {
  // The words of the text split at white space (an empty text counts one, as
  // splitting an empty string does).
  std::string c = collapse(s);
  if (c.empty()) return 1;
  // After collapse the words are separated by exactly one space, so words are spaces plus one.
  // Chinese text without spaces counts as one word.
  return static_cast<std::size_t>(std::count(c.begin(), c.end(), ' ')) + 1;
}

// Changes A to Z and nothing else. Bytes of multi-byte UTF-8 characters lie above that range, so
// the text stays valid and keeps its length.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
  }
  return out;
}


// ---- Tree helpers ---------------------------------------------------------------

bool is_tag(const Document& doc, NodeId n, std::string_view tag) { return doc.is_html(n, tag); }

template <std::size_t N>
bool tag_in(const Document& doc, NodeId n, const std::array<std::string_view, N>& tags) {
  // The namespace test keeps SVG or MathML elements from matching an HTML tag of the same name.
  if (!doc.is_element(n) || doc.ns(n) != html::Namespace::Html) return false;
  const std::string& name = doc.name(n);
  return std::find(tags.begin(), tags.end(), name) != tags.end();
}

std::string attr(const Document& doc, NodeId n, std::string_view name) {
  const std::string* v = doc.attribute(n, name);
  return v ? *v : std::string();
}

// Iterative text of a subtree (text nodes concatenated).
std::string text_of(const Document& doc, NodeId n) {
  if (doc.kind(n) == html::NodeKind::Text) return doc.text(n);
  std::string out;
  for (NodeId c = doc.first_child(n); c != no_node; c = doc.next_in_order(c, n)) {
    if (doc.kind(c) == html::NodeKind::Text) out += doc.text(c);
  }
  return out;
}

// Text of a subtree up to about `limit` bytes (enough to test a short text).
std::string text_prefix(const Document& doc, NodeId n, std::size_t limit) {
  std::string out;
  // The limit is tested between text nodes and a node is appended whole, so the result may run
  // past the limit by up to one node's text.
  for (NodeId c = doc.first_child(n); c != no_node && out.size() <= limit; c = doc.next_in_order(c, n)) {
    if (doc.kind(c) == html::NodeKind::Text) out += doc.text(c);
  }
  return out;
}

NodeId first_element_child(const Document& doc, NodeId n) {
  for (NodeId c = doc.first_child(n); c != no_node; c = doc.next_sibling(c)) {
    if (doc.is_element(c)) return c;
  }
  return no_node;
}

std::size_t element_child_count(const Document& doc, NodeId n) {
  std::size_t k = 0;
  for (NodeId c = doc.first_child(n); c != no_node; c = doc.next_sibling(c)) k += doc.is_element(c);
  return k;
}

bool is_whitespace_node(const Document& doc, NodeId n) {
  // A text node of nothing but white space, or a br: the nodes that may be trimmed from the end of
  // a paragraph.
  if (doc.kind(n) == html::NodeKind::Text) return text::trim_white_space(doc.text(n)).empty();
  return is_tag(doc, n, "br");
}

// Looks at no more than max_depth ancestors, three by default, starting with the parent; a value
// of 0 or less lifts the limit. The caller that asks about table, code or figure therefore misses
// one that lies four levels up.
bool has_ancestor_tag(const Document& doc, NodeId n, std::string_view tag, int max_depth = 3) {
  int depth = 0;
  for (NodeId p = doc.parent(n); p != no_node; p = doc.parent(p)) {
    if (max_depth > 0 && depth >= max_depth) return false;
    if (is_tag(doc, p, tag)) return true;
    ++depth;
  }
  return false;
}

constexpr std::array<std::string_view, 38> kPhrasing = {
    "abbr", "audio", "b", "bdo", "br", "button", "cite", "code", "data", "datalist", "dfn", "em", "embed",
    "i", "img", "input", "kbd", "label", "mark", "math", "meter", "noscript", "object", "output", "progress",
    "q", "ruby", "samp", "script", "select", "small", "span", "strong", "sub", "sup", "textarea", "time", "var"};

bool is_phrasing_content(const Document& doc, NodeId n) {
  // Text, a phrasing element, or an a/del/ins whose whole content is phrasing.
  auto shallow = [&](NodeId x) -> int {  // 1 yes, 0 no, 2 look inside
    if (doc.kind(x) == html::NodeKind::Text) return 1;
    if (doc.kind(x) == html::NodeKind::Comment) return 1;
    if (!doc.is_element(x)) return 0;
    if (tag_in(doc, x, kPhrasing) || is_tag(doc, x, "wbr")) return 1;
    if (is_tag(doc, x, "a") || is_tag(doc, x, "del") || is_tag(doc, x, "ins")) return 2;
    return 0;
  };
  int top = shallow(n);
  // Answers 0 and 1 are final. An a, del or ins (2) depends on what is inside it, which the loop
  // below settles without recursion.
  if (top != 2) return top == 1;
  NodeId c = doc.first_child(n);
  while (c != no_node) {
    int s = shallow(c);
    if (s == 0) return false;
    // The last argument skips the subtree of a node already accepted as phrasing; a nested a, del
    // or ins is entered instead. An empty link falls straight through and counts as phrasing.
    c = doc.next_in_order(c, n, s == 1);
  }
  return true;
}

constexpr std::array<std::string_view, 9> kDivToPElems = {"blockquote", "dl", "div", "img", "ol", "p", "pre", "table", "ul"};

bool has_child_block_element(const Document& doc, NodeId n) {
  for (NodeId c = doc.first_child(n); c != no_node; c = doc.next_in_order(c, n)) {
    if (tag_in(doc, c, kDivToPElems)) return true;
  }
  return false;
}

// ---- Visibility ------------------------------------------------------------------

bool style_hides(std::string_view style) {
  std::string s;
  for (char ch : style) {
    // Dropping white space and lowering the case lets one search find "Display : None" as
    // display:none.
    if (ch != ' ' && ch != '\t' && ch != '\n' && ch != '\r') s += (ch >= 'A' && ch <= 'Z') ? char(ch + 32) : ch;
  }
  return s.find("display:none") != std::string::npos || s.find("visibility:hidden") != std::string::npos;
}

bool probably_visible(const Document& doc, NodeId n) {
  if (const std::string* st = doc.attribute(n, "style"); st && style_hides(*st)) return false;
  if (doc.has_attribute(n, "hidden")) return false;
  if (const std::string* ah = doc.attribute(n, "aria-hidden"); ah && *ah == "true") {
    // Elements with a fallback-image class stay visible despite aria-hidden, since the class marks
    // an image meant to be read in place of something else.
    const std::string* cls = doc.attribute(n, "class");
    if (!cls || cls->find("fallback-image") == std::string::npos) return false;
  }
  return true;
}

// ---- Per-node sums ----------------------------------------------------------------

struct Sums {
  double text = 0;      // characters, white space runs counted once
  double link = 0;      // characters inside links (hash links count 0.3)
  std::uint32_t commas = 0;
  std::uint32_t p = 0, img = 0, li = 0, input = 0, embed = 0, heading = 0;  // heading: characters in h1-h6
  std::uint32_t tables = 0, trs = 0, data_markers = 0;  // for the data-table test
  std::uint32_t max_cols = 0;
  std::uint32_t cells = 0;  // td/th directly in this node (for a row)
  bool content = false;
};

// Holds one Sums per node, indexed by NodeId, so that densities and counts of a subtree are read
// without walking it again. The numbers describe the tree as it was at compute; nodes created
// later have no entry until the next compute, and a moved or removed node leaves its old
// ancestors' sums unchanged.
class SumTable {
 public:
  // Sums every node under `scope` bottom-up; `video_embed` tells which embeds count.
  void compute(const Document& doc, NodeId scope) {
    // Every entry is reset, so nodes outside the scope read as zero afterwards.
    sums_.assign(doc.size(), Sums{});
    order_.clear();
    for (NodeId n = scope; n != no_node; n = doc.next_in_order(n, scope)) order_.push_back(n);
    // Document order puts a parent before its children. Walking it backwards means that a node has
    // received all its children's sums by the time it is merged into its own parent.
    for (auto it = order_.rbegin(); it != order_.rend(); ++it) add(doc, *it, scope);
  }
  void add(const Document& doc, NodeId n, NodeId scope) {
    Sums& s = sums_[n];
    if (doc.kind(n) == html::NodeKind::Text) {
      auto m = measure(doc.text(n));
      s.text = static_cast<double>(m.chars);
      s.commas = static_cast<std::uint32_t>(m.commas);
      s.content = m.has_content;
    } else if (doc.is_element(n)) {
      finish_element(doc, n);
    }
    // The scope's own sums stop here; nothing outside the scope is touched.
    if (n != scope && doc.parent(n) != no_node) merge(doc, doc.parent(n), n);
  }
  // Folds the element's own kind into its (already summed) children.
  void finish_element(const Document& doc, NodeId n) {
    Sums& s = sums_[n];
    const std::string& name = doc.name(n);
    if (doc.ns(n) != html::Namespace::Html) return;
    if (name == "a") {
      const std::string* href = doc.attribute(n, "href");
      // A link to a place in the same page counts 0.3: 50 characters inside a link to #note add 15
      // to the link length. A bare # does not match the pattern and counts in full.
      double coef = (href && patterns().hash_url.is_match(*href)) ? 0.3 : 1.0;
      s.link = s.text * coef;
    } else if (name == "p") {
      ++s.p;
    } else if (name == "img") {
      ++s.img;
    } else if (name == "li") {
      ++s.li;
    } else if (name == "input") {
      ++s.input;
    } else if (name == "object" || name == "embed" || name == "iframe") {
      ++s.embed;
    } else if (name.size() == 2 && name[0] == 'h' && name[1] >= '1' && name[1] <= '6') {
      // Takes the heading's whole text, replacing what nested headings added, so no character is
      // counted twice.
      s.heading = static_cast<std::uint32_t>(s.text);
    } else if (name == "table") {
      ++s.tables;
    } else if (name == "tr") {
      ++s.trs;
      // The cells were added by merge as each td or th child was folded in. From here the widest
      // row travels upwards as a maximum, while cells stays with the row.
      s.max_cols = std::max(s.max_cols, s.cells);
    } else if (name == "col" || name == "colgroup" || name == "tfoot" || name == "thead" || name == "th") {
      ++s.data_markers;
    }
  }
  // Adds a finished child to its parent. Counts are summed, max_cols is a maximum and content is
  // an or. The child must be complete, because later changes to it do not reach the parent.
  void merge(const Document& doc, NodeId parent, NodeId child) {
    Sums& p = sums_[parent];
    const Sums& c = sums_[child];
    p.text += c.text;
    p.link += c.link;
    p.commas += c.commas;
    p.p += c.p;
    p.img += c.img;
    p.li += c.li;
    p.input += c.input;
    p.embed += c.embed;
    p.heading += c.heading;
    p.tables += c.tables;
    p.trs += c.trs;
    p.data_markers += c.data_markers;
    p.max_cols = std::max(p.max_cols, c.max_cols);
    p.content = p.content || c.content;
    if (is_tag(doc, child, "td") || is_tag(doc, child, "th")) {
      std::uint32_t span = 1;
      if (const std::string* cs = doc.attribute(child, "colspan")) {
        int v = std::atoi(cs->c_str());
        // A colspan from 2 to 999 widens the row by that many columns. Zero, negative, huge or
        // non-numeric values count as one cell.
        if (v > 1 && v < 1000) span = static_cast<std::uint32_t>(v);
      }
      p.cells += span;
    }
  }
  // Needed when the sums are rebuilt in place: merge adds, so an entry that still held old numbers
  // would be counted twice.
  void clear(NodeId n) { sums_[n] = Sums{}; }
  const Sums& operator[](NodeId n) const { return sums_[n]; }
  Sums& at(NodeId n) { return sums_[n]; }
  double link_density(NodeId n) const {
    const Sums& s = sums_[n];
    return s.text > 0 ? s.link / s.text : 0.0;
  }
  const std::vector<NodeId>& order() const { return order_; }

 private:
  std::vector<Sums> sums_;
  std::vector<NodeId> order_;
};

// ---- Metadata ----------------------------------------------------------------------

struct Metadata {
  std::string title, byline, excerpt, site_name, image;
};

// Gives an empty string for a missing value or one that is not a string, which callers treat as
// absent.
std::string json_text(const json::Value* v) {
  if (!v) return {};
  if (const std::string* s = v->as_string()) return *s;
  return {};
}

// Fills the metadata from the first JSON-LD script that holds an article and then returns; later
// scripts are not read. Scripts that do not parse or describe something else are passed over. It
// has to run before parse removes the script elements.
void read_json_ld(const Document& doc, Metadata& meta) {
  for (NodeId s : doc.by_tag(doc.root(), "script")) {
    if (ascii_lower(attr(doc, s, "type")) != "application/ld+json") continue;
    std::string content = text_of(doc, s);
    auto trimmed = text::trim_white_space(content);
    std::string body(trimmed);
    // Some pages wrap the JSON in a CDATA section. Its opening is 9 characters and its end 3, and
    // the JSON parser accepts neither.
    if (body.starts_with("<![CDATA[")) body = body.substr(9);
    if (body.ends_with("]]>")) body.resize(body.size() - 3);
    auto parsed = json::parse(body);
    if (!parsed) continue;
    const json::Value* article = nullptr;
    auto is_article = [](const json::Value& v) {
      if (!v.is_object()) return false;
      const json::Value* t = v.find("@type");
      if (!t) return false;
      if (const std::string* ts = t->as_string()) return patterns().article_type.is_match(*ts);
      if (const json::Array* ta = t->as_array()) {
        for (const auto& x : *ta) {
          if (const std::string* xs = x.as_string(); xs && patterns().article_type.is_match(*xs)) return true;
        }
      }
      return false;
    };
    // Accepts the value itself or the first article in its @graph list. The pointer leads into the
    // parsed document, so it may be used only while that document lives, here one turn of the
    // loop.
    auto pick = [&](const json::Value& v) {
      if (is_article(v)) return &v;
      if (const json::Value* g = v.find("@graph"); g && g->as_array()) {
        for (const auto& x : *g->as_array()) {
          if (is_article(x)) return &x;
        }
      }
      return static_cast<const json::Value*>(nullptr);
    };
    if (const json::Array* arr = parsed->as_array()) {
      for (const auto& x : *arr) {
        if ((article = pick(x))) break;
      }
    } else if (parsed->is_object()) {
      article = pick(*parsed);
    }
    if (!article) continue;
    std::string headline = json_text(article->find("headline"));
    std::string name = json_text(article->find("name"));
    meta.title = collapse(!headline.empty() ? headline : name);
    if (const json::Value* author = article->find("author")) {
      if (author->is_object()) {
        meta.byline = collapse(json_text(author->find("name")));
      } else if (const json::Array* list = author->as_array()) {
        // Several authors become one line: entries may be objects with a name or plain strings,
        // and empty ones are skipped so that no stray comma appears.
        std::string names;
        for (const auto& a : *list) {
          std::string n = a.is_object() ? json_text(a.find("name")) : json_text(&a);
          n = collapse(n);
          if (n.empty()) continue;
          if (!names.empty()) names += ", ";
          names += n;
        }
        meta.byline = names;
      } else {
        meta.byline = collapse(json_text(author));
      }
    }
    meta.excerpt = collapse(json_text(article->find("description")));
    if (const json::Value* pub = article->find("publisher"); pub && pub->is_object()) {
      meta.site_name = collapse(json_text(pub->find("name")));
    }
    if (const json::Value* image = article->find("image")) {
      const json::Value* first = image;
      // A list of images stands for its first entry, and an empty list for no image.
      if (const json::Array* list = image->as_array()) first = list->empty() ? nullptr : &list->front();
      if (first) {
        if (first->is_object()) {
          meta.image = json_text(first->find("url"));
        } else {
          meta.image = json_text(first);
        }
      }
    }
    return;
  }
}

// Combines two sources. Meta tags are gathered into a map by normalised key, then each field takes
// its JSON-LD value when that is not empty, else the first non-empty key of an ordered list. A
// field found nowhere stays empty.
Metadata read_metadata(const Document& doc) {
  Metadata ld;
  read_json_ld(doc, ld);
  std::unordered_map<std::string, std::string> values;
  static const regex::Regex property_re = *regex::Regex::compile(
      "(?i)\\s*(article|dc|dcterm|og|twitter)\\s*:\\s*(author|creator|description|published_time|title|site_name|image)\\s*");
  static const regex::Regex name_re = *regex::Regex::compile(
      "(?i)^\\s*(?:(dc|dcterm|og|twitter|parsely|weibo:(article|webpage))\\s*[-\\.:]\\s*)?"
      "(author|creator|pub-date|description|title|site_name|image)\\s*$");
  for (NodeId m : doc.by_tag(doc.root(), "meta")) {
    const std::string* content = doc.attribute(m, "content");
    if (!content || content->empty()) continue;
    std::string value = collapse(*content);
    if (const std::string* property = doc.attribute(m, "property")) {
      bool matched = false;
      // One property attribute may name several keys separated by white space, and each gets the
      // value. A later meta tag with the same key overwrites an earlier one.
      property_re.for_each(*property, [&](const regex::Match& match) {
        std::string key = ascii_lower(match.group(1)) + ":" + ascii_lower(match.group(2));
        values[key] = value;
        matched = true;
        return true;
      });
      // A matched property settles the tag; its name attribute is then not looked at.
      if (matched) continue;
    }
    if (const std::string* name = doc.attribute(m, "name"); name && name_re.is_match(*name)) {
      std::string key;
      for (char ch : ascii_lower(*name)) {
        if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r') continue;
        // Names are brought to the form of the lookup keys: "DC.Title" is stored as dc:title.
        // Hyphens stay, which is why the list below asks for parsely-title.
        key += (ch == '.') ? ':' : ch;
      }
      values[key] = value;
    }
  }
  // The order of the keys is their priority. The map is searched once per key, so the order of the
  // tags in the page has no say.
  auto first = [&](std::initializer_list<std::string_view> keys) {
    for (auto k : keys) {
      auto it = values.find(std::string(k));
      if (it != values.end() && !it->second.empty()) return it->second;
    }
    return std::string();
  };
  Metadata meta;
  meta.title = !ld.title.empty() ? ld.title
                                 : first({"dc:title", "dcterm:title", "og:title", "weibo:article:title",
                                          "weibo:webpage:title", "title", "twitter:title", "parsely-title"});
  meta.byline = !ld.byline.empty() ? ld.byline : first({"dc:creator", "dcterm:creator", "author", "parsely-author"});
  meta.excerpt = !ld.excerpt.empty() ? ld.excerpt
                                     : first({"dc:description", "dcterm:description", "og:description",
                                              "weibo:article:description", "weibo:webpage:description",
                                              "description", "twitter:description"});
  meta.site_name = !ld.site_name.empty() ? ld.site_name : first({"og:site_name"});
  meta.image = !ld.image.empty() ? ld.image : first({"og:image", "twitter:image"});
  return meta;
}

// ---- Title --------------------------------------------------------------------------

std::string article_title(const Document& doc) {
  // Guesses the title from the title element, used when the metadata has none. It cuts off a site
  // name at a separator or colon, or takes the page's single h1 when the title is very long or
  // short, and at the end returns to the full title if too little is left.
  std::string orig;
  if (auto titles = doc.by_tag(doc.root(), "title"); !titles.empty()) orig = collapse(text_of(doc, titles.front()));
  std::string cur = orig;
  const Patterns& p = patterns();
  bool hierarchical = false;
  if (p.title_separator.is_match(cur)) {
    hierarchical = p.title_hierarchical.is_match(cur);
    // The greedy match cuts at the last separator: "How to grow good tomatoes | Site" keeps the
    // five words before it. If fewer than three words remain, the part after the first separator
    // is taken instead.
    if (auto m = p.title_before_last.find(orig)) cur = std::string(m->group(1));
    if (word_count(cur) < 3) {
      if (auto m = p.title_after_first.find(orig)) cur = std::string(m->group(1));
    }
  } else if (cur.find(": ") != std::string::npos) {
    // A heading equal to the full title shows that the colon belongs to it, and then nothing is
    // cut.
    bool match = false;
    for (std::string_view tag : {"h1", "h2"}) {
      for (NodeId h : doc.by_tag(doc.root(), tag)) {
        if (text::trim_white_space(text_of(doc, h)) == text::trim_white_space(cur)) match = true;
      }
    }
    if (!match) {
      // Takes the text after the last colon: "Blog: The best way to cook rice" loses "Blog". With
      // under three words left it starts after the first colon instead; with more than five words
      // before the first colon the full title is kept.
      cur = orig.substr(orig.rfind(':') + 1);
      if (word_count(cur) < 3) {
        cur = orig.substr(orig.find(':') + 1);
      } else if (word_count(orig.substr(0, orig.find(':'))) > 5) {
        cur = orig;
      }
    }
  } else if (char_count(cur) > 150 || char_count(cur) < 15) {
    auto h1s = doc.by_tag(doc.root(), "h1");
    // With several h1 elements there is no telling which is the title, so the text stays as it
    // was.
    if (h1s.size() == 1) cur = text_of(doc, h1s.front());
  }
  cur = collapse(cur);
  std::size_t words = word_count(cur);
  if (words <= 4) {
    std::string stripped = p.title_separators.replace_all_literal(orig, "");
    // A result of four words or fewer is kept only if a hierarchical separator was there and
    // exactly one word was cut. "Garden » Tomatoes" gives "Tomatoes": 1 word against 2 in the full
    // title. Otherwise the full title comes back.
    if (!hierarchical || words != word_count(stripped) - 1) cur = orig;
  }
  return cur;
}

// Share of the words of `b` (split at non-word characters, lower-cased) that
// also occur in `a`, by length.
double text_similarity(std::string_view a, std::string_view b) {
  auto tokens = [](std::string_view s) {
    std::vector<std::string> out;
    std::string cur;
    for (char ch : ascii_lower(s)) {
      unsigned char u = static_cast<unsigned char>(ch);
      // Bytes from 0x80 up count as word characters, so accented words stay whole. A Chinese
      // phrase without ASCII punctuation or spaces forms one token and matches only as a whole.
      bool word = (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '_' || u >= 0x80;
      if (word) {
        cur += ch;
      } else if (!cur.empty()) {
        out.push_back(std::move(cur));
        cur.clear();
      }
    }
    if (!cur.empty()) out.push_back(std::move(cur));
    return out;
  };
  auto ta = tokens(a), tb = tokens(b);
  // No words on either side means no similarity, so an empty title does not match a heading.
  if (ta.empty() || tb.empty()) return 0;
  std::size_t all = 0, uniq = 0;
  for (const auto& t : tb) {
    all += t.size() + 1;
    if (std::find(ta.begin(), ta.end(), t) == ta.end()) uniq += t.size() + 1;
  }
  // Lengths include one joining space per word, less one at the end. For the title "red fox" and
  // the heading "red fox runs" it is (5-1)/(13-1), about 0.33, so the similarity is 0.67.
  double distance = all > 1 ? static_cast<double>(uniq > 0 ? uniq - 1 : 0) / static_cast<double>(all - 1) : 0;
  return 1 - distance;
}

// ---- Document preparation -----------------------------------------------------------

void remove_all(Document& doc, NodeId scope, std::initializer_list<std::string_view> tags) {
  // Removes the named elements and, in addition, every comment below the scope. The scope node
  // itself is not tested.
  for (NodeId n = doc.first_child(scope); n != no_node;) {
    bool hit = false;
    for (auto t : tags) hit = hit || is_tag(doc, n, t);
    if (hit || doc.kind(n) == html::NodeKind::Comment) {
      // The next node is found before the removal, skipping the removed subtree; afterwards the
      // links of n no longer lead on through the page.
      NodeId next = doc.next_in_order(n, scope, true);
      doc.remove(n);
      n = next;
    } else {
      n = doc.next_in_order(n, scope);
    }
  }
}

NodeId next_non_whitespace(const Document& doc, NodeId n) {
  // Passes over blank text nodes and stops at anything else, a br included, so breaks with spaces
  // or line feeds between them still count as neighbours.
  while (n != no_node && doc.kind(n) == html::NodeKind::Text && text::trim_white_space(doc.text(n)).empty()) {
    n = doc.next_sibling(n);
  }
  return n;
}

// Two or more <br> in a row end a paragraph: the run becomes one <p> holding
// the phrasing content that follows it.
void replace_brs(Document& doc, NodeId body) {
  std::vector<NodeId> brs = doc.by_tag(body, "br");
  for (NodeId br : brs) {
    // The list was taken beforehand, so it still names breaks that an earlier run has removed;
    // those have no parent any more.
    if (doc.parent(br) == no_node) continue;
    NodeId next = next_non_whitespace(doc, doc.next_sibling(br));
    bool replaced = false;
    while (next != no_node && is_tag(doc, next, "br")) {
      replaced = true;
      NodeId sibling = doc.next_sibling(next);
      doc.remove(next);
      next = next_non_whitespace(doc, sibling);
    }
    // A single br stays a line break.
    if (!replaced) continue;
    NodeId parent = doc.parent(br);
    NodeId p = doc.create_element("p");
    doc.insert_before(parent, p, br);
    doc.remove(br);
    next = doc.next_sibling(p);
    while (next != no_node) {
      if (is_tag(doc, next, "br")) {
        NodeId after = next_non_whitespace(doc, doc.next_sibling(next));
        // The paragraph ends before the next run of breaks. In a text a, br, br, b, br, c the new
        // p holds b, br, c: the lone break between b and c goes in with them.
        if (after != no_node && is_tag(doc, after, "br")) break;
      }
      if (!is_phrasing_content(doc, next)) break;
      // The sibling is read first because append_child moves the node out of this row.
      NodeId sibling = doc.next_sibling(next);
      doc.append_child(p, next);
      next = sibling;
    }
    while (doc.last_child(p) != no_node && is_whitespace_node(doc, doc.last_child(p))) doc.remove(doc.last_child(p));
    // A p may not hold another p, so the parent becomes a div once a paragraph has been put into
    // it.
    if (is_tag(doc, parent, "p")) doc.rename(parent, "div");
  }
}

// ---- Dropping scripts before parsing ---------------------------------------------------

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char lower_char(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// The end of the start tag that begins at `from` (just past its '>'), with
// quoted attribute values skipped; the end of the text when it never closes.
std::size_t start_tag_end(std::string_view html, std::size_t from) {
  // The tag's quoting follows the last character that was not white space: a quote opens a value
  // only right after an equals sign. A bracket inside title="x>y" is passed over, while a stray
  // apostrophe elsewhere in the tag does not swallow the text behind it.
  char quote = 0;
  char last = 0;
  for (std::size_t k = from; k < html.size(); ++k) {
    char c = html[k];
    if (quote) {
      if (c == quote) quote = 0;
      continue;
    }
    if ((c == '"' || c == '\'') && last == '=') {
      quote = c;
    } else if (c == '>') {
      return k + 1;
    }
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f') last = c;
  }
  return html.size();
}

// Just past the end tag "</name" (any case, then white space, "/" or ">") at or
// after `from`, up to its '>'; the end of the text when there is none.
std::size_t raw_text_end(std::string_view html, std::size_t from, std::string_view name) {
  for (std::size_t at = html.find("</", from); at != std::string_view::npos; at = html.find("</", at + 2)) {
    std::size_t k = at + 2;
    // There must be room for the name and one character after it, which decides whether the name
    // really ends there. The name passed in has to be lower case already, as only the page's side
    // is lowered.
    if (k + name.size() >= html.size()) break;
    bool same = true;
    for (std::size_t i = 0; i < name.size() && same; ++i) same = lower_char(html[k + i]) == name[i];
    if (!same) continue;
    char after = html[k + name.size()];
    if (after == ' ' || after == '\t' || after == '\n' || after == '\r' || after == '\f' || after == '/' || after == '>') {
      std::size_t gt = html.find('>', k + name.size());
      return gt == std::string_view::npos ? html.size() : gt + 1;
    }
  }
  return html.size();
}

// Elements that a browser closes for itself (or that hold nothing), which
// never build up nesting.
bool never_nests(std::string_view name) {
  // Both start and end tags of these names are left out of the depth count. If only one side were
  // skipped, a list with unclosed li elements, for example, would seem to grow deeper with every
  // item.
  static constexpr std::array<std::string_view, 36> names = {
      "area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "param", "source",
      "track", "wbr", "keygen", "basefont", "bgsound", "frame", "p", "li", "dt", "dd", "option", "optgroup",
      "tr", "td", "th", "thead", "tbody", "tfoot", "rb", "rt", "rp", "html", "head", "body"};
  return std::find(names.begin(), names.end(), name) != names.end();
}

constexpr std::size_t kMaxNesting = 256;

// One tokenizer-like pass over the markup (quoted attribute values and the
// text of raw-text elements are stepped over) that
// - with `drop_scripts`, removes scripts (JSON-LD kept), style sheets and
//   comments, which the extraction drops anyway: the tree parser then reads
//   a fraction of a modern page's bytes;
// - unwraps elements nested deeper than kMaxNesting (their start and end tags
//   go, their content stays), as browsers stop nesting at a fixed depth: the
//   tree parser's scope checks walk the stack of open elements, so unbounded
//   depth would make parsing quadratic.
std::string scan_markup(std::string_view html, bool drop_scripts) {
  std::string out;
  out.reserve(drop_scripts ? html.size() / 2 : html.size());
  // Kept text is copied lazily: copy_from marks the start of what has not been written yet, and i
  // is where the scan goes on. Text is copied only when something is cut out, and the remainder at
  // the end.
  std::size_t copy_from = 0, i = 0, depth = 0;
  auto drop = [&](std::size_t from, std::size_t to) {
    // Writes what was kept before the cut and jumps over the cut itself. Cuts must come in rising
    // order and must not overlap, which holds because the scan only moves forward.
    out.append(html, copy_from, from - copy_from);
    copy_from = to;
  };
  auto read_name = [&](std::size_t j, std::string& name) {
    while (j < html.size() && (ascii_alpha(html[j]) || (html[j] >= '0' && html[j] <= '9') || html[j] == '-') &&
           name.size() < 32) {
      name += lower_char(html[j++]);
    }
    return j;
  };
  while (i < html.size()) {
    std::size_t lt = html.find('<', i);
    // A bracket as the last character cannot start a tag, and the final append keeps it as text.
    if (lt == std::string_view::npos || lt + 1 >= html.size()) break;
    char c = html[lt + 1];
    if (c == '!') {
      if (html.substr(lt, 4) == "<!--") {
        // Comments are stepped over even when they are kept, so tags written inside them do not
        // change the depth.
        std::size_t end = html.find("-->", lt + 4);
        end = end == std::string_view::npos ? html.size() : end + 3;
        if (drop_scripts) drop(lt, end);
        i = end;
      } else {
        std::size_t gt = html.find('>', lt);
        i = gt == std::string_view::npos ? html.size() : gt + 1;
      }
      continue;
    }
    if (c == '/') {
      std::size_t gt = html.find('>', lt);
      std::size_t end = gt == std::string_view::npos ? html.size() : gt + 1;
      if (lt + 2 < html.size() && ascii_alpha(html[lt + 2])) {
        std::string name;
        read_name(lt + 2, name);
        // Stray end tags at depth 0 are ignored; without the test the unsigned depth would wrap
        // around and all later elements would be unwrapped.
        if (!never_nests(name) && depth > 0) {
          if (depth > kMaxNesting) drop(lt, end);
          --depth;
        }
      }
      i = end;
      continue;
    }
    if (c == '?') {
      std::size_t gt = html.find('>', lt);
      i = gt == std::string_view::npos ? html.size() : gt + 1;
      continue;
    }
    // A bracket not followed by a letter, as in "a < b", is plain text.
    if (!ascii_alpha(c)) {
      i = lt + 1;
      continue;
    }
    std::string name;
    std::size_t j = read_name(lt + 1, name);
    std::size_t tag_end = start_tag_end(html, j);
    if (name == "script" || name == "style") {
      std::size_t end = raw_text_end(html, tag_end, name);
      bool keep = !drop_scripts;
      // JSON-LD stays because read_json_ld reads it from the tree later. The search covers the
      // start tag alone, not the script's text.
      if (!keep && name == "script") keep = ascii_lower(html.substr(lt, tag_end - lt)).find("ld+json") != std::string::npos;
      if (!keep) drop(lt, end);
      i = end;
    } else if (name == "textarea" || name == "title" || name == "xmp" || name == "iframe" || name == "noembed" ||
               name == "noframes") {
      // What these elements hold is text to the parser, so tags in it must not be counted.
      i = raw_text_end(html, tag_end, name);
    } else if (name == "plaintext") {
      // Nothing ends a plaintext element; the rest of the page is its text.
      i = html.size();
    } else {
      if (!never_nests(name)) {
        ++depth;
        // Of 258 nested divs the start tags 257 and 258 are cut. The first two end tags arrive at
        // depths 258 and 257 and are cut as well, so the 256 kept pairs still match.
        if (depth > kMaxNesting) drop(lt, tag_end);
      }
      i = tag_end;
    }
  }
  out.append(html, copy_from, html.size() - copy_from);
  return out;
}

// ---- The extraction --------------------------------------------------------------------

enum Flag : unsigned { kStripUnlikely = 1, kWeightClasses = 2, kCleanConditionally = 4 };

// One result with the tree it lives in. The content id has meaning only in this doc, so the two
// must travel together; no_node means that the page had no body.
struct Attempt {
  Document doc;
  NodeId content = no_node;
  std::size_t length = 0;
};

// Runs the extraction, once per flag set. The scores and flags are set anew by each grab, but the
// byline stays, so one object serves all attempts on a page. The order inside is fixed: walk and
// prune, sum, score, choose, gather siblings, clean.
class Grabber {
 public:
  Grabber(const ReadabilityOptions& options, std::string title) : options_(options), title_(std::move(title)) {}

  // The first byline found, kept from one grab to the next. While it is not empty, no further node
  // is taken out as a byline.
  std::string byline;

  // Runs the extraction on a copy of the prepared page; returns the attempt.
  Attempt grab(const Document& prepared, unsigned flags) {
    // Copying the tree lets this attempt delete and move nodes freely; the next attempt needs the
    // prepared page intact.
    Attempt a{prepared, no_node, 0};
    Document& doc = a.doc;
    flags_ = flags;
    score_.assign(doc.size(), 0.0);
    scored_.assign(doc.size(), 0);
    NodeId body = find_body(doc);
    if (body == no_node) return a;

    std::vector<NodeId> to_score;
    bool remove_title_header = true;
    const Patterns& p = patterns();
    NodeId node = doc.first_child(doc.root());
    while (node != no_node) {
      if (!doc.is_element(node)) {
        node = doc.next_in_order(node, doc.root());
        continue;
      }
      auto remove_and_next = [&](NodeId n) {
        // As in remove_all, the successor is determined before the node goes, and the removed
        // subtree is not visited.
        NodeId next = doc.next_in_order(n, doc.root(), true);
        doc.remove(n);
        return next;
      };
      const std::string cls = attr(doc, node, "class");
      const std::string id = attr(doc, node, "id");
      const std::string match = cls + " " + id;
      if (!probably_visible(doc, node)) {
        node = remove_and_next(node);
        continue;
      }
      if (attr(doc, node, "aria-modal") == "true" && attr(doc, node, "role") == "dialog") {
        node = remove_and_next(node);
        continue;
      }
      if (byline.empty() && is_byline(doc, node, match)) {
        node = remove_and_next(node);
        continue;
      }
      // Drops one heading that repeats the title, since the title is returned separately. The flag
      // allows this once per grab, so a later section heading with similar words stays. For "red
      // fox" against "red fox runs" the 0.67 is too low and the heading stays.
      if (remove_title_header && (is_tag(doc, node, "h1") || is_tag(doc, node, "h2")) &&
          text_similarity(title_, collapse(text_prefix(doc, node, 4096))) > 0.75) {
        remove_title_header = false;
        node = remove_and_next(node);
        continue;
      }
      if (flags_ & kStripUnlikely) {
        // A class or id such as "sidebar" removes the node, while "sidebar main" is spared by the
        // maybe pattern. Nodes close inside a table or code, the body and links are exempt.
        if (p.unlikely.is_match(match) && !p.maybe.is_match(match) && !has_ancestor_tag(doc, node, "table") &&
            !has_ancestor_tag(doc, node, "code") && !is_tag(doc, node, "body") && !is_tag(doc, node, "a")) {
          node = remove_and_next(node);
          continue;
        }
        static constexpr std::array<std::string_view, 7> roles = {"menu", "menubar", "complementary", "navigation",
                                                                  "alert", "alertdialog", "dialog"};
        if (std::find(roles.begin(), roles.end(), attr(doc, node, "role")) != roles.end()) {
          node = remove_and_next(node);
          continue;
        }
      }
      static constexpr std::array<std::string_view, 9> emptiable = {"div", "section", "header", "h1", "h2",
                                                                    "h3",  "h4",      "h5",     "h6"};
      if (tag_in(doc, node, emptiable) && without_content(doc, node)) {
        node = remove_and_next(node);
        continue;
      }
      static constexpr std::array<std::string_view, 9> scorable = {"section", "h2", "h3", "h4", "h5",
                                                                   "h6",      "p",  "td", "pre"};
      if (tag_in(doc, node, scorable)) to_score.push_back(node);
      if (is_tag(doc, node, "div")) {
        // Loose text in a div is put into paragraphs first, so the two tests after it see the
        // div's real shape, and the new p elements are met as the walk goes on.
        wrap_phrasing(doc, node);
        NodeId only = single_child_p(doc, node);
        // A div that wraps a single p with few links is replaced by that p. The walk then goes on
        // from the p, which is queued here because it will not be visited again.
        if (only != no_node && link_density_direct(doc, node) < 0.25) {
          NodeId parent = doc.parent(node);
          doc.insert_before(parent, only, node);
          doc.remove(node);
          node = only;
          to_score.push_back(node);
        } else if (!has_child_block_element(doc, node)) {
          // A div without block elements inside is in effect a paragraph, and is renamed so that
          // it is scored and cleaned as one.
          doc.rename(node, "p");
          to_score.push_back(node);
        }
      }
      node = doc.next_in_order(node, doc.root());
    }

    // The walk has created and removed nodes, so the sums can be taken only now, and the score
    // arrays are stretched to cover the new ids.
    sums_.compute(doc, doc.root());
    grow(doc.size());
    std::vector<NodeId> candidates;
    for (NodeId e : to_score) {
      NodeId parent = doc.parent(e);
      if (parent == no_node || !doc.is_element(parent) || !attached(doc, e)) continue;
      const Sums& s = sums_[e];
      // Blocks under 25 characters are captions, labels and the like, and say little about where
      // the article is.
      if (s.text < 25) continue;
      // One point for the block, one per comma and one per full 100 characters up to three: 250
      // characters with 4 commas give 1 + 4 + 2 = 7.
      double content_score = 1 + s.commas + std::min(std::floor(s.text / 100), 3.0);
      NodeId anc = parent;
      for (int level = 0; level < 5 && anc != no_node; ++level, anc = doc.parent(anc)) {
        // An ancestor needs an element as its parent, which leaves out the html element. Skipped
        // ancestors still use up a level.
        if (!doc.is_element(anc) || doc.parent(anc) == no_node || !doc.is_element(doc.parent(anc))) continue;
        // The starting value from tag and class is given once, on first contact. This also keeps
        // each candidate in the list a single time.
        if (!scored_[anc]) {
          initialize(doc, anc);
          candidates.push_back(anc);
        }
        // The dividers are 1, 2, 6, 9 and 12. A block worth 7 gives its parent 7, its grandparent
        // 3.5 and the next ancestor about 1.17, so near containers win over distant ones.
        double divider = level == 0 ? 1 : level == 1 ? 2 : level * 3;
        score_[anc] += content_score / divider;
      }
    }

    std::vector<NodeId> top;
    for (NodeId c : candidates) {
      // Link-heavy blocks such as menus lose in proportion: 20 points at a link density of 0.25
      // become 15. This must follow the scoring loop, as points added later would escape it.
      score_[c] *= (1 - sums_.link_density(c));
      // Keeps the list sorted from the highest score down and cut to the configured size. The
      // comparison is strict, so of two equal scores the one found earlier stays ahead.
      auto pos = std::find_if(top.begin(), top.end(), [&](NodeId t) { return score_[c] > score_[t]; });
      if (static_cast<std::size_t>(pos - top.begin()) < options_.top_candidates) {
        top.insert(pos, c);
        if (top.size() > options_.top_candidates) top.pop_back();
      }
    }

    NodeId top_candidate = top.empty() ? no_node : top.front();
    bool created = false;
    // Without a usable candidate the whole body is taken: its children move into a new div, which
    // then plays the candidate's part.
    if (top_candidate == no_node || is_tag(doc, top_candidate, "body")) {
      top_candidate = doc.create_element("div");
      grow(doc.size());
      std::vector<NodeId> kids;
      // The children are listed first because moving one changes the sibling links that the loop
      // follows.
      for (NodeId c = doc.first_child(body); c != no_node; c = doc.next_sibling(c)) kids.push_back(c);
      for (NodeId c : kids) doc.append_child(top_candidate, c);
      doc.append_child(body, top_candidate);
      initialize(doc, top_candidate);
      created = true;
      // The moves and the new div have made the earlier sums stale, and the sibling step reads
      // them by id.
      sums_.compute(doc, doc.root());
    } else {
      top_candidate = widen(doc, top, top_candidate);
    }

    NodeId article = doc.create_element("div");
    grow(doc.size());
    double top_score = score_[top_candidate];
    // A sibling needs a fifth of the winner's score and at least 10. With a winner at 80 that is
    // 16; with one at 30 it is 10, and a sibling of the same class gets a bonus of 6, so it needs
    // 4 points itself.
    double threshold = std::max(10.0, top_score * 0.2);
    NodeId parent = doc.parent(top_candidate);
    std::vector<NodeId> siblings;
    if (parent != no_node && !created) {
      for (NodeId c = doc.first_child(parent); c != no_node; c = doc.next_sibling(c)) {
        // Collected before the loop below, since appending a sibling to the article takes it out
        // of this row.
        if (doc.is_element(c)) siblings.push_back(c);
      }
    } else {
      siblings.push_back(top_candidate);
    }
    const std::string top_class = attr(doc, top_candidate, "class");
    static constexpr std::array<std::string_view, 6> keep_tag = {"div", "article", "section", "p", "ol", "ul"};
    for (NodeId s : siblings) {
      bool append = s == top_candidate;
      if (!append) {
        double bonus = 0;
        if (!top_class.empty() && attr(doc, s, "class") == top_class) bonus += top_score * 0.2;
        if (scored_[s] && score_[s] + bonus >= threshold) {
          append = true;
        } else if (is_tag(doc, s, "p")) {
          // A paragraph can join without a score: over 80 characters with few links, or shorter
          // with no link at all and a full stop that ends the text or is followed by a space.
          double ld = sums_.link_density(s);
          double len = sums_[s].text;
          if (len > 80 && ld < 0.25) {
            append = true;
          } else if (len < 80 && len > 0 && ld == 0) {
            append = patterns().sentence_end.is_match(collapse(text_of(doc, s)));
          }
        }
      }
      if (append) {
        // Other tags, a td or form for example, become a div: they stand outside their usual
        // parent now, and as a div they can be judged by the conditional cleaning.
        if (!tag_in(doc, s, keep_tag)) doc.rename(s, "div");
        doc.append_child(article, s);
      }
    }

    prepare_article(doc, article);

    // Wraps the cleaned nodes in one page div with a fixed id and class. The wrapper is made after
    // the cleaning, so the cleaning can neither remove it nor count it.
    NodeId page = doc.create_element("div");
    doc.set_attribute(page, "id", "readability-page-1");
    doc.set_attribute(page, "class", "page");
    std::vector<NodeId> kids;
    for (NodeId c = doc.first_child(article); c != no_node; c = doc.next_sibling(c)) kids.push_back(c);
    for (NodeId c : kids) doc.append_child(page, c);
    doc.append_child(article, page);
    a.content = article;
    a.length = length_of(doc, article);
    return a;
  }

 private:
  static NodeId find_body(const Document& doc) {
    auto bodies = doc.by_tag(doc.root(), "body");
    return bodies.empty() ? no_node : bodies.front();
  }

  static bool attached(const Document& doc, NodeId n) {
    // A node stays attached while some ancestor chain reaches the root; nodes
    // are only moved within the page here, so the parent test suffices.
    return doc.parent(n) != no_node;
  }

  void grow(std::size_t n) {
    // Only lengthens the arrays, so scores already given survive. It must follow create_element
    // before the new id is used as an index.
    if (score_.size() < n) {
      score_.resize(n, 0.0);
      scored_.resize(n, 0);
    }
  }

  // Class and id are weighed separately, each from -25 to 25, so the sum lies between -50 and 50.
  // A class "sidebar content" matches both patterns and gives 0. Without kWeightClasses the answer
  // is 0, which turns off every rule that rests on it.
  double class_weight(const Document& doc, NodeId n) const {
    if (!(flags_ & kWeightClasses)) return 0;
    double w = 0;
    const Patterns& p = patterns();
    if (const std::string* cls = doc.attribute(n, "class"); cls && !cls->empty()) {
      if (p.negative.is_match(*cls)) w -= 25;
      if (p.positive.is_match(*cls)) w += 25;
    }
    if (const std::string* id = doc.attribute(n, "id"); id && !id->empty()) {
      if (p.negative.is_match(*id)) w -= 25;
      if (p.positive.is_match(*id)) w += 25;
    }
    return w;
  }

  void initialize(const Document& doc, NodeId n) {
    // The id may belong to a node made after the arrays were sized.
    grow(n + 1);
    scored_[n] = 1;
    double s = 0;
    const std::string& name = doc.name(n);
    if (name == "div") {
      s = 5;
    } else if (name == "pre" || name == "td" || name == "blockquote") {
      s = 3;
    } else if (name == "address" || name == "ol" || name == "ul" || name == "dl" || name == "dd" || name == "dt" ||
               name == "li" || name == "form") {
      s = -3;
    } else if ((name.size() == 2 && name[0] == 'h' && name[1] >= '1' && name[1] <= '6') || name == "th") {
      s = -5;
    }
    score_[n] = s + class_weight(doc, n);
  }

  // Has a side effect: on success the text is stored in byline and the caller removes the node.
  // The text must hold 1 to 99 characters, so a large block whose class merely contains "author"
  // is not lost.
  bool is_byline(const Document& doc, NodeId n, const std::string& match) {
    bool looks = attr(doc, n, "rel") == "author" || attr(doc, n, "itemprop").find("author") != std::string::npos ||
                 patterns().byline.is_match(match);
    if (!looks) return false;
    // 400 bytes are 100 characters even at UTF-8's longest form, so the rest of a big block need
    // not be read.
    std::string t = collapse(text_prefix(doc, n, 400));
    if (t.empty() || char_count(t) >= 100) return false;
    byline = t;
    return true;
  }

  // True when there is no visible text anywhere below and the direct children are at most br and
  // hr elements. An image or a nested empty div counts as content, so the outer div stays.
  static bool without_content(const Document& doc, NodeId n) {
    for (NodeId c = doc.first_child(n); c != no_node; c = doc.next_in_order(c, n)) {
      if (doc.kind(c) == html::NodeKind::Text && !text::trim_white_space(doc.text(c)).empty()) return false;
    }
    for (NodeId c = doc.first_child(n); c != no_node; c = doc.next_sibling(c)) {
      if (doc.is_element(c) && !is_tag(doc, c, "br") && !is_tag(doc, c, "hr")) return false;
    }
    return true;
  }

  // Gathers each run of neighbouring phrasing nodes into one p; a block element ends the run.
  // White space before a run is left outside and white space or breaks at its end are removed, so
  // no paragraph is made of blanks alone.
  static void wrap_phrasing(Document& doc, NodeId div) {
    NodeId p = no_node;
    NodeId child = doc.first_child(div);
    while (child != no_node) {
      NodeId next = doc.next_sibling(child);
      if (is_phrasing_content(doc, child)) {
        if (p != no_node) {
          doc.append_child(p, child);
        } else if (!is_whitespace_node(doc, child)) {
          p = doc.create_element("p");
          doc.insert_before(div, p, child);
          doc.append_child(p, child);
        }
      } else if (p != no_node) {
        while (doc.last_child(p) != no_node && is_whitespace_node(doc, doc.last_child(p))) doc.remove(doc.last_child(p));
        p = no_node;
      }
      child = next;
    }
    if (p != no_node) {
      while (doc.last_child(p) != no_node && is_whitespace_node(doc, doc.last_child(p))) doc.remove(doc.last_child(p));
    }
  }

  // Returns the p if it is the only element child and no visible text stands beside it, otherwise
  // no_node. Visible text next to the p would be lost when the div is replaced.
  static NodeId single_child_p(const Document& doc, NodeId n) {
    NodeId only = no_node;
    for (NodeId c = doc.first_child(n); c != no_node; c = doc.next_sibling(c)) {
      if (doc.is_element(c)) {
        if (only != no_node) return no_node;
        only = c;
      } else if (doc.kind(c) == html::NodeKind::Text && !text::trim_white_space(doc.text(c)).empty()) {
        return no_node;
      }
    }
    return (only != no_node && is_tag(doc, only, "p")) ? only : no_node;
  }

  // Counts by walking the subtree, because during the walk in grab the sums are not computed yet,
  // and on a later attempt they still belong to the previous tree. Each text counts for its
  // nearest link below n, with the same 0.3 for links within the page.
  static double link_density_direct(const Document& doc, NodeId n) {
    double total = 0, link = 0;
    for (NodeId c = doc.first_child(n); c != no_node; c = doc.next_in_order(c, n)) {
      if (doc.kind(c) != html::NodeKind::Text) continue;
      double len = static_cast<double>(measure(doc.text(c)).chars);
      total += len;
      for (NodeId a = doc.parent(c); a != n && a != no_node; a = doc.parent(a)) {
        if (is_tag(doc, a, "a")) {
          const std::string* href = doc.attribute(a, "href");
          link += len * ((href && patterns().hash_url.is_match(*href)) ? 0.3 : 1.0);
          break;
        }
      }
    }
    return total > 0 ? link / total : 0;
  }

  // Moves the chosen candidate up to an ancestor shared by several strong
  // candidates, or to a parent that scores better, or past wrappers that hold
  // nothing else.
  NodeId widen(const Document& doc, const std::vector<NodeId>& top, NodeId best) {
    std::vector<NodeId> alternatives;
    for (std::size_t i = 1; i < top.size(); ++i) {
      // A rival must reach three quarters of the best score: at 40 points, 30 qualifies and 29
      // does not. The test for a positive score avoids dividing by zero or turning the ratio
      // around.
      if (score_[best] > 0 && score_[top[i]] / score_[best] >= 0.75) alternatives.push_back(top[i]);
    }
    if (alternatives.size() >= 3) {
      std::unordered_map<NodeId, int> seen;
      for (NodeId alt : alternatives) {
        // Counts, for each ancestor, how many rivals lie below it. The nearest ancestor of the
        // best node with three or more becomes the new choice, so an article split over several
        // columns is taken whole.
        for (NodeId a = doc.parent(alt); a != no_node; a = doc.parent(a)) ++seen[a];
      }
      for (NodeId a = doc.parent(best); a != no_node && !is_tag(doc, a, "body"); a = doc.parent(a)) {
        auto it = seen.find(a);
        if (it != seen.end() && it->second >= 3) {
          best = a;
          break;
        }
      }
    }
    // The shared ancestor may have had no points from any block; it then starts from the value of
    // its tag and class.
    if (!scored_[best]) initialize(doc, best);

    NodeId parent = doc.parent(best);
    double last = score_[best];
    // Climbing stops at a parent below a third of the starting score. With 60 at the start and
    // parents at 25 and 30, the 25 is passed (above 20) and the 30 is chosen, because it exceeds
    // the 25 just below it.
    const double floor_score = last / 3;
    while (parent != no_node && !is_tag(doc, parent, "body") && doc.is_element(parent)) {
      if (!scored_[parent]) {
        parent = doc.parent(parent);
        continue;
      }
      double ps = score_[parent];
      if (ps < floor_score) break;
      if (ps > last) {
        best = parent;
        break;
      }
      last = ps;
      parent = doc.parent(parent);
    }
    parent = doc.parent(best);
    // A parent with this one element child adds nothing else, but stepping up to it makes the
    // wrapper's siblings available to the sibling search.
    while (parent != no_node && doc.is_element(parent) && !is_tag(doc, parent, "body") &&
           element_child_count(doc, parent) == 1) {
      best = parent;
      parent = doc.parent(best);
    }
    // The caller derives its threshold from this node's score, so a wrapper reached by the last
    // climb needs one too.
    if (!scored_[best]) initialize(doc, best);
    return best;
  }

  // ---- Cleaning the article ----

  void clean_styles(Document& doc, NodeId scope) {
    static constexpr std::array<std::string_view, 12> presentational = {
        "align", "background", "bgcolor", "border", "cellpadding", "cellspacing",
        "frame", "hspace",     "rules",   "style",  "valign",      "vspace"};
    static constexpr std::array<std::string_view, 5> sized = {"table", "th", "td", "hr", "pre"};
    for (NodeId n = scope; n != no_node;) {
      // SVG subtrees are skipped whole, since these attributes carry the drawing there.
      if (doc.is_element(n) && doc.ns(n) == html::Namespace::Svg) {
        n = doc.next_in_order(n, scope, true);
        continue;
      }
      if (doc.is_element(n)) {
        for (auto a : presentational) {
          // With remove_inline_style off, style and align stay and the other attributes still go.
          if (!options_.remove_inline_style && (a == "style" || a == "align")) continue;
          doc.remove_attribute(n, a);
        }
        if (tag_in(doc, n, sized)) {
          doc.remove_attribute(n, "width");
          doc.remove_attribute(n, "height");
        }
      }
      n = doc.next_in_order(n, scope);
    }
  }

  // Tells tables of data from tables used for layout; data tables are exempt from the conditional
  // cleaning. Explicit signs in the markup decide first, size last. It reads the sums, so they
  // must describe the uncleaned table.
  bool is_data_table(const Document& doc, NodeId table) const {
    if (attr(doc, table, "role") == "presentation") return false;
    if (attr(doc, table, "datatable") == "0") return false;
    if (doc.has_attribute(table, "summary")) return true;
    for (NodeId c = doc.first_child(table); c != no_node; c = doc.next_sibling(c)) {
      if (is_tag(doc, c, "caption") && doc.first_child(c) != no_node) return true;
    }
    const Sums& s = sums_[table];
    if (s.data_markers > 0) return true;
    // The table counts itself, so more than 1 means a table inside it, a sign of layout.
    if (s.tables > 1) return false;
    double rows = s.trs, cols = s.max_cols;
    if (rows >= 10 || cols > 4) return true;
    // 3 rows of 4 columns make 12 and count as data; 5 rows of 2 make 10 and do not.
    return rows * cols > 10;
  }

  bool is_video(const Document& doc, NodeId n) const {
    // Any attribute may hold the address, not just src, as lazily loaded players keep it
    // elsewhere. An object may also name it in its children, hence the serialised search.
    for (const auto& a : doc.attributes(n)) {
      if (patterns().videos.is_match(a.value)) return true;
    }
    if (is_tag(doc, n, "object")) return patterns().videos.is_match(html::serialize_children(doc, n));
    return false;
  }

  void prepare_article(Document& doc, NodeId article) {
    clean_styles(doc, article);
    // The share rule in pass 1 reads text lengths. They are from before the removals, which pass 1
    // accepts; pass 2 computes them afresh.
    sums_.compute(doc, article);

    // Pass 1: removals that need no measure of the cleaned tree.
    const Patterns& p = patterns();
    std::vector<NodeId> top_level;
    for (NodeId c = doc.first_child(article); c != no_node; c = doc.next_sibling(c)) top_level.push_back(c);
    for (NodeId n = doc.first_child(article); n != no_node;) {
      bool drop = false;
      if (doc.is_element(n) && doc.ns(n) == html::Namespace::Html) {
        const std::string& name = doc.name(n);
        if (name == "object" || name == "embed" || name == "iframe") {
          drop = !is_video(doc, n);
        } else if (name == "footer" || name == "link" || name == "aside" || name == "input" || name == "textarea" ||
                   name == "select" || name == "button") {
          drop = true;
        } else if ((name == "h1" || name == "h2") && class_weight(doc, n) < 0) {
          drop = true;
        } else if (doc.parent(n) != article) {
          std::string match = attr(doc, n, "class") + " " + attr(doc, n, "id");
          // Share blocks go only when their text is below the article threshold, and direct
          // children of the article are spared by the test above, so a main block with such a
          // class survives.
          if (p.share.is_match(match) && sums_[n].text < static_cast<double>(options_.char_threshold)) drop = true;
        }
      }
      if (drop) {
        NodeId next = doc.next_in_order(n, article, true);
        doc.remove(n);
        n = next;
      } else {
        n = doc.next_in_order(n, article);
      }
    }

    // Pass 2: conditional cleaning, bottom-up, so each block is judged on
    // what is left inside it.
    sums_.compute(doc, article);
    // A copy, taken in document order. The loops below use it forwards for what is inherited from
    // a parent and backwards for what is built from children, while nodes disappear from the tree.
    std::vector<NodeId> order = sums_.order();
    // Flags from the top: inside a data table, inside code.
    std::vector<char> in_data(doc.size(), 0), in_code(doc.size(), 0), data_table(doc.size(), 0);
    for (NodeId n : order) {
      NodeId parent = doc.parent(n);
      if (n != article && parent != no_node) {
        in_data[n] = in_data[parent] || data_table[parent];
        in_code[n] = in_code[parent] || is_tag(doc, parent, "code");
      }
      // Decided while the full sums are still in place. The flags reach the children because a
      // parent comes first in this order.
      if (is_tag(doc, n, "table")) data_table[n] = is_data_table(doc, n);
    }
    SumTable& s = sums_;
    // Recompute bottom-up, deciding each block after its children.
    for (NodeId n : order) s.clear(n);
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
      NodeId n = *it;
      if (doc.kind(n) == html::NodeKind::Text) {
        auto m = measure(doc.text(n));
        s.at(n).text = static_cast<double>(m.chars);
        s.at(n).commas = static_cast<std::uint32_t>(m.commas);
        s.at(n).content = m.has_content;
      } else if (doc.is_element(n)) {
        s.finish_element(doc, n);
        if (n != article && should_remove(doc, n, data_table[n] != 0, in_data[n] != 0, in_code[n] != 0)) {
          doc.remove(n);
          // Skipping the merge is what takes a removed block out of its ancestors' sums: a div is
          // then judged without the link list that was cut from it.
          continue;
        }
      }
      if (n != article && doc.parent(n) != no_node) s.merge(doc, doc.parent(n), n);
    }

    // Pass 3: h1 to h2, empty paragraphs, <br> before a paragraph, one-cell tables.
    std::vector<NodeId> remaining;
    for (NodeId n = doc.first_child(article); n != no_node; n = doc.next_in_order(n, article)) remaining.push_back(n);
    for (NodeId n : remaining) {
      if (doc.parent(n) == no_node) continue;
      if (is_tag(doc, n, "h1")) doc.rename(n, "h2");
    }
    // Backwards, so inner tables are flattened and inner paragraphs dropped before the outer ones
    // are looked at. Nodes removed earlier are recognised by their missing parent.
    for (auto it = remaining.rbegin(); it != remaining.rend(); ++it) {
      NodeId n = *it;
      if (doc.parent(n) == no_node) continue;
      if (is_tag(doc, n, "p")) {
        // Uses the sums left by pass 2. A paragraph goes when it has no visible text, image or
        // embedded object.
        const Sums& ps = s[n];
        if (!ps.content && ps.img == 0 && ps.embed == 0) doc.remove(n);
      } else if (is_tag(doc, n, "br")) {
        NodeId next = next_non_whitespace(doc, doc.next_sibling(n));
        if (next != no_node && is_tag(doc, next, "p")) doc.remove(n);
      } else if (is_tag(doc, n, "table")) {
        NodeId tbody = first_element_child(doc, n);
        if (tbody == no_node || element_child_count(doc, n) != 1 || !is_tag(doc, tbody, "tbody")) continue;
        NodeId row = first_element_child(doc, tbody);
        if (row == no_node || element_child_count(doc, tbody) != 1) continue;
        NodeId cell = first_element_child(doc, row);
        if (cell == no_node || element_child_count(doc, row) != 1) continue;
        bool phrasing = true;
        for (NodeId c = doc.first_child(cell); c != no_node && phrasing; c = doc.next_sibling(c)) {
          // A cell with only phrasing content can be a p; anything with blocks inside has to be a
          // div, as a p cannot hold them.
          phrasing = is_phrasing_content(doc, c);
        }
        doc.rename(cell, phrasing ? "p" : "div");
        // The cell is moved in front of the table before the table is removed, otherwise it would
        // go with it.
        doc.insert_before(doc.parent(n), cell, n);
        doc.remove(n);
      }
    }
  }

  // Judges one block by its remaining content. The early answers come in order: wrong tag or flag
  // off, data table or code, bad class weight, enough commas, a known video. Only then do the
  // ratios decide, and a list gets one last exception. It needs finished sums for n and relies on
  // its children having been judged.
  bool should_remove(const Document& doc, NodeId n, bool is_data, bool in_data, bool in_code) const {
    static constexpr std::array<std::string_view, 6> cleaned = {"form", "fieldset", "table", "ul", "ol", "div"};
    if (!(flags_ & kCleanConditionally) || !tag_in(doc, n, cleaned)) return false;
    const std::string& name = doc.name(n);
    if (name == "table" && is_data) return false;
    if (in_data || in_code) return false;
    const bool is_list = name == "ul" || name == "ol";
    const Sums& s = sums_[n];
    double weight = class_weight(doc, n);
    if (weight < 0) return true;
    // Ten commas are taken as real prose, whatever the ratios say.
    if (s.commas >= 10) return false;
    // The first 100 list items are free: 105 items count as 5 and remove a non-list block that has
    // fewer than 5 paragraphs.
    double p = s.p, img = s.img, li = static_cast<double>(s.li) - 100, input = s.input;
    double heading_density = s.text > 0 ? s.heading / s.text : 0;
    std::uint32_t embeds = 0;
    if (s.embed > 0) {
      for (NodeId c = doc.first_child(n); c != no_node; c = doc.next_in_order(c, n)) {
        if (is_tag(doc, c, "object") || is_tag(doc, c, "embed") || is_tag(doc, c, "iframe")) {
          if (is_video(doc, c)) return false;
          ++embeds;
        }
      }
    }
    double ld = s.text > 0 ? s.link / s.text : 0;
    double length = s.text;
    bool figure = has_ancestor_tag(doc, n, "figure");
    // Any one of these removes the block. Examples: 3 images with 1 paragraph (0.33), but not 4
    // with 2 (0.5); 2 inputs with 5 paragraphs, as 5/3 rounds down to 1; under 25 characters with
    // no image or more than two. The link limit is 0.2, or 0.5 for blocks with a good class or id.
    bool remove = (!figure && img > 1 && p / img < 0.5) || (!is_list && li > p) || (input > std::floor(p / 3)) ||
                  (!is_list && !figure && heading_density < 0.9 && length < 25 && (img == 0 || img > 2)) ||
                  (!is_list && weight < 25 && ld > 0.2) || (weight >= 25 && ld > 0.5) ||
                  ((embeds == 1 && length < 75) || embeds > 1);
    // A list of pictures trips the link and image rules, yet is worth keeping: it stays when each
    // direct item holds at most one element and there are as many li elements as images.
    if (is_list && remove) {
      for (NodeId c = doc.first_child(n); c != no_node; c = doc.next_sibling(c)) {
        if (doc.is_element(c) && element_child_count(doc, c) > 1) return true;
      }
      if (static_cast<std::uint32_t>(s.li) == s.img) return false;
    }
    return remove;
  }

  // The number the attempts are compared by. It is counted on the final tree, because the sums no
  // longer match after pass 3.
  std::size_t length_of(const Document& doc, NodeId n) const {
    std::size_t total = 0;
    bool content = false;
    for (NodeId c = doc.first_child(n); c != no_node; c = doc.next_in_order(c, n)) {
      if (doc.kind(c) != html::NodeKind::Text) continue;
      auto m = measure(doc.text(c));
      total += m.chars;
      content = content || m.has_content;
    }
    return content ? total : 0;  // white space alone is no text
  }

  // A reference, so the options must outlive the Grabber.
  const ReadabilityOptions& options_;
  std::string title_;
  unsigned flags_ = 0;
  std::vector<double> score_;
  std::vector<char> scored_;
  SumTable sums_;
};

// Text of the article with a line feed between blocks.
std::string block_text(const Document& doc, NodeId scope) {
  static constexpr std::array<std::string_view, 30> blocks = {
      "address", "article", "aside", "blockquote", "br", "dd", "div", "dl", "dt", "figcaption",
      "figure", "footer", "form", "h1", "h2", "h3", "h4", "h5", "h6", "header",
      "hr", "li", "main", "nav", "ol", "p", "pre", "section", "table", "tr"};
  std::string out;
  auto newline = [&] {
    // Block starts and ends may fall together; the test for an existing line feed keeps them from
    // producing blank lines, and nothing is written before the first text.
    if (!out.empty() && out.back() != '\n') out += '\n';
  };
  auto is_block = [&](NodeId n) { return doc.is_element(n) && tag_in(doc, n, blocks); };
  for (NodeId n = doc.first_child(scope); n != no_node;) {
    if (doc.kind(n) == html::NodeKind::Text) {
      const std::string& raw = doc.text(n);
      std::string piece = collapse(raw);
      if (!piece.empty()) {
        auto first = text::decode_utf8(raw, 0);
        auto last = text::decode_utf8_before(raw, raw.size());
        // collapse trims the piece, so white space at the ends of the raw text is looked up here
        // and put back as one space. A text "a " followed by a bold "b" thus reads "a b".
        bool lead = first && text::is_white_space(first->code_point);
        bool trail = last && text::is_white_space(last->code_point);
        if (lead && !out.empty() && out.back() != '\n' && out.back() != ' ') out += ' ';
        out += piece;
        if (trail) out += ' ';
      }
    } else if (is_block(n)) {
      if (!out.empty() && out.back() == ' ') out.pop_back();
      newline();
    } else if (is_tag(doc, n, "td") || is_tag(doc, n, "th")) {
      // Cells of a row are separated by a space, since td and th are not blocks and their texts
      // would otherwise run together.
      if (!out.empty() && out.back() != '\n' && out.back() != ' ') out += ' ';
    }
    NodeId next = doc.next_in_order(n, scope);
    // The nodes left behind when moving on: `n` and its ancestors below the
    // parent of the next node.
    NodeId stop = next == no_node ? scope : doc.parent(next);
    for (NodeId climb = n; climb != stop && climb != scope && climb != no_node; climb = doc.parent(climb)) {
      if (is_block(climb)) {
        if (!out.empty() && out.back() == ' ') out.pop_back();
        newline();
      }
    }
    n = next;
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Keeps the listed class names in their original order and drops the rest. An element left with
// none loses the attribute, so no empty class remains in the output.
void remove_class_names(Document& doc, NodeId scope, const std::vector<std::string>& keep) {
  for (NodeId n = scope; n != no_node; n = doc.next_in_order(n, scope)) {
    if (!doc.is_element(n)) continue;
    const std::string* cls = doc.attribute(n, "class");
    if (!cls) continue;
    std::string kept;
    std::string_view rest = *cls;
    while (!rest.empty()) {
      std::size_t start = rest.find_first_not_of(" \t\n\r\f");
      if (start == std::string_view::npos) break;
      rest.remove_prefix(start);
      std::size_t end = rest.find_first_of(" \t\n\r\f");
      std::string_view word = rest.substr(0, end);
      if (std::find(keep.begin(), keep.end(), word) != keep.end()) {
        if (!kept.empty()) kept += ' ';
        kept += word;
      }
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    }
    if (kept.empty()) {
      doc.remove_attribute(n, "class");
    } else {
      doc.set_attribute(n, "class", kept);
    }
  }
}

}  // namespace

// Limits the nesting depth and leaves scripts, styles and comments in place.
std::string bound_nesting(std::string_view html) { return scan_markup(html, false); }

// Refuses a base address that does not parse with a NoReadableContent error. The address is used
// for that check alone and is not handed to the object.
error::Result<Readability> Readability::create(std::string_view html, std::string_view base_url,
                                               ReadabilityOptions options) {
  if (!url::parse(base_url)) {
    return error::fail(error::Error::with_text(error::Kind::NoReadableContent, "无效的页面地址"));
  }
  return Readability(html, std::move(options));
}

// Runs the whole extraction and returns nothing when there is no body or no attempt finds text. It
// is const and builds its tree anew, so it can be called again with the same result.
std::optional<ReadableArticle> Readability::parse() const {
  Document doc = html::parse_document(scan_markup(html_, true));
  // Must come before remove_all, which deletes the scripts that hold the JSON-LD.
  Metadata meta = read_metadata(doc);
  std::string title = !meta.title.empty() ? meta.title : article_title(doc);

  // Prepare once: scripts, styles and comments go, <br> runs become
  // paragraphs, <font> becomes <span>.
  remove_all(doc, doc.root(), {"script", "noscript", "style", "template"});
  NodeId body = no_node;
  if (auto bodies = doc.by_tag(doc.root(), "body"); !bodies.empty()) body = bodies.front();
  if (body == no_node) return std::nullopt;
  replace_brs(doc, body);
  // Renamed because font is not in the list of phrasing elements, whereas span is and can join a
  // paragraph.
  for (NodeId f : doc.by_tag(body, "font")) doc.rename(f, "span");

  Grabber grabber(options_, title);
  std::vector<Attempt> attempts;
  // Each later set gives up one rule more: first the removal of unlikely nodes, then the class
  // weights, then the conditional cleaning. Strict rules give cleaner text but may cut away a
  // short or oddly marked article.
  const unsigned all[] = {kStripUnlikely | kWeightClasses | kCleanConditionally, kWeightClasses | kCleanConditionally,
                          kCleanConditionally, 0};
  std::size_t best = 0;
  for (std::size_t i = 0; i < std::size(all); ++i) {
    attempts.push_back(grabber.grab(doc, all[i]));
    // The first attempt that is long enough wins, even if a looser one would find more text.
    if (attempts.back().length >= options_.char_threshold) {
      best = attempts.size() - 1;
      break;
    }
    // Otherwise the longest counts, and the stricter one at equal length. Lengths 120, 340, 340
    // and 300 under a threshold of 500 pick the second attempt.
    if (attempts.back().length > attempts[best].length) best = attempts.size() - 1;
  }
  Attempt& chosen = attempts[best];
  if (chosen.content == no_node || chosen.length == 0) return std::nullopt;
  Document& out = chosen.doc;
  NodeId content = chosen.content;
  remove_class_names(out, content, options_.classes_to_preserve);

  ReadableArticle article;
  article.title = title;
  // The page wrapper made by grab. The HTML keeps it, while the Markdown is rendered from it
  // directly.
  NodeId page = first_element_child(out, content);
  article.content = html::serialize_children(out, content);
  article.text = block_text(out, content);
  if (!meta.excerpt.empty()) {
    article.excerpt = meta.excerpt;
  } else if (auto ps = out.by_tag(content, "p"); !ps.empty()) {
    // Without a description the first paragraph of the result serves as the excerpt.
    article.excerpt = std::string(text::trim_white_space(text_of(out, ps.front())));
  }
  // What the page declares goes before what was found in its text.
  std::string byline = !meta.byline.empty() ? meta.byline : grabber.byline;
  if (!byline.empty()) article.byline = byline;
  if (!meta.image.empty()) article.lead_image = meta.image;
  if (!meta.site_name.empty()) article.site_name = meta.site_name;
  if (options_.markdown) {
    html::MarkdownOptions md;
    md.drop_unsafe_urls = options_.markdown_drop_unsafe_urls;
    article.markdown = html::to_markdown(out, page != no_node ? page : content, md);
  }
  return article;
}

// ---- Standardising -------------------------------------------------------------------

std::string standardize_article(std::string_view html_text, std::optional<std::string_view> title) {
  Document doc = html::parse_fragment(html_text);
  const NodeId root = doc.root();
  std::vector<NodeId> nodes;
  // A fixed list, because the loop removes, renames and inserts nodes. Nodes created on the way
  // are not in it and are not processed a second time.
  for (NodeId n = doc.first_child(root); n != no_node; n = doc.next_in_order(n, root)) nodes.push_back(n);
  bool first_heading = true;
  for (NodeId n : nodes) {
    if (doc.parent(n) == no_node || !doc.is_element(n)) {
      // Visible text before the first heading means that the heading is no longer the title line.
      // The text of a removed title heading is still in the list and clears the flag too.
      if (doc.kind(n) == html::NodeKind::Text && !text::trim_white_space(doc.text(n)).empty()) first_heading = false;
      continue;
    }
    if (doc.ns(n) != html::Namespace::Html) {
      // An empty math element shows nothing, so its alttext is put in its place as code. One with
      // children is left alone.
      if (doc.ns(n) == html::Namespace::MathMl && doc.name(n) == "math" && doc.first_child(n) == no_node) {
        if (const std::string* alt = doc.attribute(n, "alttext"); alt && !alt->empty()) {
          NodeId code = doc.create_element("code");
          doc.append_child(code, doc.create_text(*alt));
          doc.insert_before(doc.parent(n), code, n);
          doc.remove(n);
        }
      }
      continue;
    }
    const std::string name = doc.name(n);
    if (name.size() == 2 && name[0] == 'h' && name[1] >= '1' && name[1] <= '6') {
      if (first_heading && title && collapse(text_of(doc, n)) == collapse(*title)) {
        doc.remove(n);
        continue;
      }
      first_heading = false;
      if (name == "h1") doc.rename(n, "h2");
    } else if (name == "pre") {
      NodeId only = first_element_child(doc, n);
      // The pre counts as wrapped if a code element is its only element and no visible text stands
      // beside it. Otherwise everything inside is moved into a new code element.
      bool wrapped = only != no_node && is_tag(doc, only, "code") && element_child_count(doc, n) == 1;
      for (NodeId c = doc.first_child(n); c != no_node && wrapped; c = doc.next_sibling(c)) {
        if (doc.kind(c) == html::NodeKind::Text && !text::trim_white_space(doc.text(c)).empty()) wrapped = false;
      }
      std::string lang;
      static const regex::Regex lang_re = *regex::Regex::compile(
          "(?:^|\\s)(?:language|lang|highlight-source|brush:?)-?([A-Za-z0-9_+#-]+)");
      // The class of the pre is asked first, then that of its first child element. "language-cpp"
      // gives cpp, and "lang-JS" gives js.
      for (NodeId holder : {n, only}) {
        if (holder == no_node || !lang.empty()) continue;
        if (const std::string* cls = doc.attribute(holder, "class")) {
          if (auto m = lang_re.find(*cls)) lang = ascii_lower(m->group(1));
        }
      }
      NodeId code = only;
      if (!wrapped) {
        code = doc.create_element("code");
        std::vector<NodeId> kids;
        for (NodeId c = doc.first_child(n); c != no_node; c = doc.next_sibling(c)) kids.push_back(c);
        for (NodeId c : kids) doc.append_child(code, c);
        doc.append_child(n, code);
      }
      // The language ends up in one place, on the code element, as a single class; other classes
      // on both elements are dropped.
      if (!lang.empty()) {
        doc.set_attribute(code, "class", "language-" + lang);
      } else {
        doc.remove_attribute(code, "class");
      }
      doc.remove_attribute(n, "class");
    } else if (name == "img") {
      const std::string* src = doc.attribute(n, "src");
      // A missing or blank src, or an inline GIF, is taken as a placeholder of a lazily loaded
      // image. The real address comes from data-src, else from srcset.
      if (!src || text::trim_white_space(*src).empty() || src->starts_with("data:image/gif")) {
        std::string replacement;
        if (const std::string* lazy = doc.attribute(n, "data-src"); lazy && !text::trim_white_space(*lazy).empty()) {
          replacement = *lazy;
        } else if (const std::string* set = doc.attribute(n, "srcset")) {
          auto first = text::trim_white_space(*set);
          // Takes the first address of the set: "a.jpg 1x, b.jpg 2x" gives a.jpg.
          replacement = std::string(first.substr(0, first.find_first_of(" \t\n,")));
        }
        if (!replacement.empty()) {
          doc.set_attribute(n, "src", replacement);
        } else if (!src || text::trim_white_space(*src).empty()) {
          doc.remove(n);
        }
      }
    } else if (name == "a") {
      std::string t(text::trim_white_space(text_prefix(doc, n, 16)));
      const std::string* href = doc.attribute(n, "href");
      // Removes the arrows that lead from a footnote back to its mark. Both the link within the
      // page and the arrow as its whole text are required, so ordinary anchors stay.
      if (href && href->starts_with("#") && (t == "↩" || t == "↩\xEF\xB8\x8E" || t == "↑")) doc.remove(n);
    } else if (name == "script") {
      std::string type = ascii_lower(attr(doc, n, "type"));
      // MathJax keeps TeX source in such scripts. The source becomes code, inside a pre when the
      // type asks for display mode, so the formula remains readable without the script.
      if (type.starts_with("math/tex")) {
        bool display = type.find("mode=display") != std::string::npos;
        NodeId code = doc.create_element("code");
        doc.append_child(code, doc.create_text(text_of(doc, n)));
        NodeId holder = code;
        if (display) {
          holder = doc.create_element("pre");
          doc.append_child(holder, code);
        }
        doc.insert_before(doc.parent(n), holder, n);
        doc.remove(n);
      }
    }
  }
  return html::serialize_children(doc, root);
}

}  // namespace vorn::reading
