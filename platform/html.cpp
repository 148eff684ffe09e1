#include "platform/html.hpp"

#include <gumbo.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace vorn::html {

// ---- Document ------------------------------------------------------------------

Document::Document() {
  blocks_.emplace_back().reserve(64);
  blocks_.back().push_back(Node{});
}

NodeId Document::add_node(NodeKind kind, Namespace ns, std::string data) {
  if (blocks_.back().size() == block_nodes) blocks_.emplace_back().reserve(block_nodes);
  NodeId id = static_cast<NodeId>(size());
  Node& node = blocks_.back().emplace_back();
  node.kind = kind;
  node.ns = ns;
  node.data = std::move(data);
  return id;
}

NodeId Document::create_element(std::string name, Namespace ns) {
  return add_node(NodeKind::Element, ns, std::move(name));
}
NodeId Document::create_text(std::string text) {
  return add_node(NodeKind::Text, Namespace::Html, std::move(text));
}
NodeId Document::create_comment(std::string text) {
  return add_node(NodeKind::Comment, Namespace::Html, std::move(text));
}

NodeId Document::next_in_order(NodeId n, NodeId scope, bool skip_children) const {
  if (!skip_children && node(n).first_child != no_node) return node(n).first_child;
  while (n != scope && n != no_node) {
    if (node(n).next != no_node) return node(n).next;
    n = node(n).parent;
  }
  return no_node;
}

const std::string* Document::attribute(NodeId n, std::string_view name) const {
  for (const Attribute& a : node(n).attributes)
    if (a.name == name) return &a.value;
  return nullptr;
}

void Document::set_attribute(NodeId n, std::string_view name, std::string value) {
  for (Attribute& a : node(n).attributes)
    if (a.name == name) {
      a.value = std::move(value);
      return;
    }
  node(n).attributes.push_back(Attribute{std::string(name), std::move(value)});
}

bool Document::remove_attribute(NodeId n, std::string_view name) {
  auto& attrs = node(n).attributes;
  auto it = std::find_if(attrs.begin(), attrs.end(), [&](const Attribute& a) { return a.name == name; });
  if (it == attrs.end()) return false;
  attrs.erase(it);
  return true;
}

void Document::remove(NodeId n) {
  Node& self = node(n);
  if (self.parent == no_node) return;
  Node& parent = node(self.parent);
  if (self.prev != no_node) node(self.prev).next = self.next;
  else parent.first_child = self.next;
  if (self.next != no_node) node(self.next).prev = self.prev;
  else parent.last_child = self.prev;
  self.parent = self.prev = self.next = no_node;
}

void Document::insert_before(NodeId parent, NodeId child, NodeId ref) {
  remove(child);
  Node& c = node(child);
  Node& p = node(parent);
  c.parent = parent;
  if (ref == no_node) {
    c.prev = p.last_child;
    c.next = no_node;
    if (p.last_child != no_node) node(p.last_child).next = child;
    else p.first_child = child;
    p.last_child = child;
    return;
  }
  Node& r = node(ref);
  c.prev = r.prev;
  c.next = ref;
  if (r.prev != no_node) node(r.prev).next = child;
  else p.first_child = child;
  r.prev = child;
}

void Document::append_child(NodeId parent, NodeId child) { insert_before(parent, child, no_node); }

void Document::unwrap(NodeId n) {
  NodeId parent = node(n).parent;
  if (parent == no_node) return;
  // Relink the children in one sweep: they keep their order and take the
  // node's place between its siblings.
  Node& self = node(n);
  NodeId first = self.first_child;
  NodeId last = self.last_child;
  if (first == no_node) {
    remove(n);
    return;
  }
  for (NodeId c = first; c != no_node; c = node(c).next) node(c).parent = parent;
  Node& p = node(parent);
  node(first).prev = self.prev;
  node(last).next = self.next;
  if (self.prev != no_node) node(self.prev).next = first;
  else p.first_child = first;
  if (self.next != no_node) node(self.next).prev = last;
  else p.last_child = last;
  self.parent = self.prev = self.next = self.first_child = self.last_child = no_node;
}

std::string Document::text_content(NodeId n) const {
  std::string out;
  if (node(n).kind == NodeKind::Text || node(n).kind == NodeKind::Comment) return node(n).data;
  for (NodeId c = next_in_order(n, n); c != no_node; c = next_in_order(c, n))
    if (node(c).kind == NodeKind::Text) out += node(c).data;
  return out;
}

std::vector<NodeId> Document::by_tag(NodeId scope, std::string_view tag) const {
  std::vector<NodeId> out;
  for (NodeId c = next_in_order(scope, scope); c != no_node; c = next_in_order(c, scope))
    if (node(c).kind == NodeKind::Element && node(c).data == tag) out.push_back(c);
  return out;
}

namespace {
bool is_html_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

bool has_class(std::string_view list, std::string_view name) {
  std::size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && is_html_space(list[i])) ++i;
    std::size_t start = i;
    while (i < list.size() && !is_html_space(list[i])) ++i;
    if (i > start && list.substr(start, i - start) == name) return true;
  }
  return false;
}
}  // namespace

std::vector<NodeId> Document::by_class(NodeId scope, std::string_view class_name) const {
  std::vector<NodeId> out;
  for (NodeId c = next_in_order(scope, scope); c != no_node; c = next_in_order(c, scope)) {
    if (node(c).kind != NodeKind::Element) continue;
    if (const std::string* v = attribute(c, "class"); v && has_class(*v, class_name)) out.push_back(c);
  }
  return out;
}

NodeId Document::by_id(NodeId scope, std::string_view id) const {
  for (NodeId c = next_in_order(scope, scope); c != no_node; c = next_in_order(c, scope)) {
    if (node(c).kind != NodeKind::Element) continue;
    if (const std::string* v = attribute(c, "id"); v && *v == id) return c;
  }
  return no_node;
}

std::vector<NodeId> Document::by_attribute(NodeId scope, std::string_view name,
                                           std::optional<std::string_view> value) const {
  std::vector<NodeId> out;
  for (NodeId c = next_in_order(scope, scope); c != no_node; c = next_in_order(c, scope)) {
    if (node(c).kind != NodeKind::Element) continue;
    const std::string* v = attribute(c, name);
    if (v && (!value || *v == *value)) out.push_back(c);
  }
  return out;
}

// ---- Parsing -------------------------------------------------------------------

namespace {

// Gumbo's memory. Gumbo asks for every node, attribute, text and vector on its
// own (some ten million requests for a 24 MiB page, most of a few bytes, more
// than half of them working buffers it frees again while parsing), so
// malloc's rounding and headers would cost more than the blocks. The arena
// serves them from chunks of one size class each: a block costs its size
// rounded up to 8 bytes. Chunks are aligned to their size, so the chunk of
// any block, and with it the block's class, is found by masking its address;
// a block too large for a class gets a chunk of its own.
//
// While gumbo parses, a freed block goes on its class's free list for the next
// request of that size. While the reader copies the tree into ours (after
// `start_releasing`), a freed block is only counted off its chunk, and a chunk
// whose blocks are all gone goes back to malloc at once: our tree grows into
// the memory gumbo's gives up, so the two are never both whole.
class Arena {
 public:
  explicit Arena(std::size_t input_size)
      : chunk_size_(std::clamp<std::size_t>(std::bit_floor(std::max<std::size_t>(input_size / 256, 1)), 4096, 65536)),
        largest_class_(std::min<std::size_t>(chunk_size_ / 8, 1024)) {}
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena() { clear(); }

  // Blocks come zeroed: gumbo leaves a field or two unset where it counts on
  // a later step that a fragment never takes (the quirks mode of the
  // fragment's document, which must read as "no quirks").
  void* allocate(std::size_t size) {
    void* block = nullptr;
    if (size > largest_class_) {
      block = allocate_large(size);
    } else if (Class& c = classes_[class_of(size)]; c.free != nullptr) {
      block = c.free;
      c.free = *static_cast<void**>(block);
      ++header_of(block)->live;
    } else {
      if (c.next == c.end) new_chunk(c, class_of(size));
      block = c.next;
      c.next += block_size(class_of(size));
      ++header_of(block)->live;
    }
    std::memset(block, 0, size);
    return block;
  }

  void deallocate(void* block) {
    if (block == nullptr) return;
    Header* h = header_of(block);
    if (h->size_class == 0 || (--h->live == 0 && releasing_)) {
      chunks_[h->index] = nullptr;
      std::free(h);
      return;
    }
    if (!releasing_) {
      Class& c = classes_[h->size_class];
      *static_cast<void**>(block) = c.free;
      c.free = block;
    }
  }

  // Frees every block at once: whatever gumbo built is gone.
  void clear() {
    for (void* chunk : chunks_) std::free(chunk);
    chunks_.clear();
    for (Class& c : classes_) c = Class{};
    releasing_ = false;
  }

  // From here on freed blocks are not reused and empty chunks go back.
  void start_releasing() {
    releasing_ = true;
    for (Class& c : classes_) c = Class{};
    for (void*& chunk : chunks_)
      if (chunk != nullptr && static_cast<Header*>(chunk)->live == 0) {
        std::free(chunk);
        chunk = nullptr;
      }
  }

 private:
  struct Header {
    std::uint32_t size_class;  // 0: a chunk holding one large block
    std::uint32_t live;        // blocks in use
    std::size_t index;         // in chunks_, which holds every chunk until it is freed
  };
  static constexpr std::size_t header_size = 16;
  static_assert(sizeof(Header) == header_size);
  // Classes 1 to 16 step by 8 bytes up to 128, the rest by 64 up to 1024.
  static constexpr std::size_t class_count = 16 + 14 + 1;
  struct Class {
    char* next = nullptr;
    char* end = nullptr;
    void* free = nullptr;
  };

  static std::size_t class_of(std::size_t size) {
    if (size <= 128) return size == 0 ? 1 : (size + 7) / 8;
    return 16 + (size - 128 + 63) / 64;
  }
  static std::size_t block_size(std::size_t size_class) {
    return size_class <= 16 ? size_class * 8 : 128 + (size_class - 16) * 64;
  }
  Header* header_of(void* block) const {
    return reinterpret_cast<Header*>(reinterpret_cast<std::uintptr_t>(block) & ~(chunk_size_ - 1));
  }

  void* aligned(std::size_t size) {
    void* p = nullptr;
    if (posix_memalign(&p, chunk_size_, size) != 0) std::abort();  // gumbo has no way to report it
    return p;
  }

  void new_chunk(Class& c, std::size_t size_class) {
    auto* h = static_cast<Header*>(aligned(chunk_size_));
    *h = Header{static_cast<std::uint32_t>(size_class), 0, chunks_.size()};
    chunks_.push_back(h);
    std::size_t block = block_size(size_class);
    c.next = reinterpret_cast<char*>(h) + header_size;
    c.end = c.next + (chunk_size_ - header_size) / block * block;
  }

  void* allocate_large(std::size_t size) {
    auto* h = static_cast<Header*>(aligned(header_size + size));
    *h = Header{0, 1, chunks_.size()};
    chunks_.push_back(h);
    return reinterpret_cast<char*>(h) + header_size;
  }

  const std::size_t chunk_size_;
  const std::size_t largest_class_;
  bool releasing_ = false;
  std::array<Class, class_count> classes_{};
  std::vector<void*> chunks_;
};

void* arena_allocate(void* arena, std::size_t size) { return static_cast<Arena*>(arena)->allocate(size); }
void arena_deallocate(void* arena, void* block) { static_cast<Arena*>(arena)->deallocate(block); }

void lower_ascii(std::string& s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
}

Namespace namespace_of(GumboNamespaceEnum ns) {
  switch (ns) {
    case GUMBO_NAMESPACE_SVG: return Namespace::Svg;
    case GUMBO_NAMESPACE_MATHML: return Namespace::MathMl;
    default: return Namespace::Html;
  }
}

std::string element_name(const GumboElement& el) {
  GumboStringPiece piece = el.original_tag;
  // Gumbo 0.10 lets the original text of a start tag begin at an earlier "<>"
  // or "</>" that it emitted as text or dropped; the tag proper follows them.
  while (piece.data != nullptr) {
    std::string_view t(piece.data, piece.length);
    std::size_t skip = t.starts_with("<>") ? 2 : t.starts_with("</>") ? 3 : 0;
    if (skip == 0 || t.size() <= skip + 1) break;
    piece.data += skip;
    piece.length -= skip;
  }
  bool have_original = piece.data != nullptr && piece.length >= 3 && piece.data[0] == '<' &&
                       piece.data[piece.length - 1] == '>';
  if (have_original) gumbo_tag_from_original_text(&piece);
  if (el.tag_namespace == GUMBO_NAMESPACE_SVG && have_original) {
    if (const char* svg = gumbo_normalize_svg_tagname(&piece)) return svg;
  }
  if (el.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(el.tag);
  if (!have_original) return {};
  std::string name(piece.data, piece.length);
  if (el.tag_namespace == GUMBO_NAMESPACE_HTML) lower_ascii(name);
  return name;
}

// `markup` is the text gumbo read. An attribute name that starts with a NUL
// byte starts with U+FFFD in a browser; gumbo 0.10 drops that first
// character (and so may leave the name empty, which no writing reads back).
std::string attribute_name(const GumboAttribute& a, std::string_view markup) {
  std::string_view original(a.original_name.data, a.original_name.data ? a.original_name.length : 0);
  const char* at = original.data();
  if (at != nullptr && at > markup.data() && at <= markup.data() + markup.size() && at[-1] == '\0')
    return "\xEF\xBF\xBD" + std::string(a.name);
  if (*a.name == '\0' && original.find('\0') != std::string_view::npos) return "\xEF\xBF\xBD";
  switch (a.attr_namespace) {
    case GUMBO_ATTR_NAMESPACE_XLINK: return std::string("xlink:") + a.name;
    case GUMBO_ATTR_NAMESPACE_XML: return std::string("xml:") + a.name;
    case GUMBO_ATTR_NAMESPACE_XMLNS:
      return std::strcmp(a.name, "xmlns") == 0 ? std::string("xmlns") : std::string("xmlns:") + a.name;
    default: return a.name;
  }
}

// Hands a block of gumbo's back to the arena at once.
void release(Arena& arena, const void* p) { arena.deallocate(const_cast<void*>(p)); }

void release_attributes(Arena& arena, const GumboElement& el) {
  for (unsigned i = 0; i < el.attributes.length; ++i) {
    const auto* a = static_cast<const GumboAttribute*>(el.attributes.data[i]);
    release(arena, a->name);
    release(arena, a->value);
    release(arena, a);
  }
  release(arena, el.attributes.data);
}

// Copies the children of `from` below `to`, iteratively, and hands every block
// of a gumbo node back to the arena as soon as it was copied, so the arena's
// chunks go back to malloc as the copy moves through the page. (Gumbo's own
// destructor never runs: it recurses, and the arena frees what is left.)
void copy_children(Document& doc, Arena& arena, std::string_view markup, const GumboNode* from, NodeId to) {
  struct Frame {
    const GumboNode* node;  // released when its children are done; null for `from`
    void** children;
    unsigned length;
    unsigned index;
    NodeId parent;
  };
  const GumboVector* top = from->type == GUMBO_NODE_DOCUMENT ? &from->v.document.children : &from->v.element.children;
  std::vector<Frame> stack;
  stack.push_back({nullptr, top->data, top->length, 0, to});
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.index >= f.length) {
      if (f.node != nullptr) {
        release(arena, f.children);
        release(arena, f.node);
      }
      stack.pop_back();
      continue;
    }
    const auto* child = static_cast<const GumboNode*>(f.children[f.index++]);
    NodeId parent = f.parent;
    switch (child->type) {
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE: {
        const GumboElement& el = child->v.element;
        NodeId id = doc.add_node(NodeKind::Element, namespace_of(el.tag_namespace), element_name(el));
        if (el.attributes.length > 0) {
          auto& attrs = doc.attributes(id);
          attrs.reserve(el.attributes.length);
          for (unsigned i = 0; i < el.attributes.length; ++i) {
            const auto* a = static_cast<const GumboAttribute*>(el.attributes.data[i]);
            attrs.push_back(Attribute{attribute_name(*a, markup), a->value});
          }
        }
        release_attributes(arena, el);
        doc.append_child(parent, id);
        stack.push_back({child, el.children.data, el.children.length, 0, id});
        break;
      }
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_CDATA:
      case GUMBO_NODE_WHITESPACE: {
        // Adjacent text pieces (gumbo splits at CDATA sections) become one node.
        NodeId last = doc.last_child(parent);
        if (last != no_node && doc.kind(last) == NodeKind::Text) {
          std::string joined = doc.text(last) + child->v.text.text;
          doc.set_text(last, std::move(joined));
        } else {
          doc.append_child(parent, doc.create_text(child->v.text.text));
        }
        release(arena, child->v.text.text);
        release(arena, child);
        break;
      }
      case GUMBO_NODE_COMMENT:
        doc.append_child(parent, doc.create_comment(child->v.text.text));
        release(arena, child->v.text.text);
        release(arena, child);
        break;
      case GUMBO_NODE_DOCUMENT:
        break;
    }
  }
}

char lower_ascii_char(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// White space of the tokenizer (a carriage return reads as a line feed).
bool tag_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The start tags that end foreign content in a page (a browser breaks out to
// HTML at them); gumbo's fragment mode keeps them inside instead.
bool breaks_out(std::string_view name) {
  static constexpr std::string_view names[] = {
      "b",  "big", "blockquote", "body", "br", "center", "code", "dd",  "div",  "dl",    "dt",     "em",
      "embed", "font", "h1", "h2",  "h3",  "h4",  "h5",      "h6",  "head", "hr",    "i",      "img",
      "li", "listing", "menu", "meta", "nobr", "ol", "p",    "pre", "ruby", "s",     "small",  "span",
      "strike", "strong", "sub", "sup", "table", "tt", "u",  "ul",  "var"};
  return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

// The elements of SVG and MathML whose content is read as HTML.
bool integration_point(std::string_view name) {
  static constexpr std::string_view names[] = {"foreignobject", "desc", "title", "mi", "mo",
                                               "mn", "ms", "mtext", "annotation-xml"};
  return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

// Reads the markup of foreign content the way the tokenizer does, from an
// "<svg" or "<math" start tag to the end tag that closes it, and tells whether
// gumbo's fragment mode reads it as a page would: true unless a start tag
// there may break out to HTML (or <font>, whose attributes decide), an
// element reading its content as HTML holds more than text, or the markup is
// of a kind this reader leaves to gumbo (other comments than "<!--", bogus
// comments, an unclosed tag). `budget` bounds the bytes read over all calls.
bool foreign_content_reads_alike(std::string_view html, std::size_t i, std::size_t& budget) {
  int svg = 0, math = 0;
  const std::size_t start = i;
  auto spend = [&](std::size_t to) { return to - start <= budget; };
  // Reads a tag from just after "<" or "</"; returns the index after its ">"
  // (npos when the markup ends first), with its lower-case name and whether
  // it closes itself.
  auto read_tag = [&](std::size_t at, std::string& name, bool& self_closing) -> std::size_t {
    name.clear();
    while (at < html.size() && !tag_space(html[at]) && html[at] != '/' && html[at] != '>')
      name += lower_ascii_char(html[at++]);
    enum { Before, Name, AfterName, BeforeValue, Double, Single, Unquoted, AfterQuoted, SelfClosing } state = Before;
    for (; at < html.size(); ++at) {
      char c = html[at];
      switch (state) {
        case Before:
        case AfterQuoted:
          if (tag_space(c)) state = Before;
          else if (c == '/') state = SelfClosing;
          else if (c == '>') return self_closing = false, at + 1;
          else state = Name;
          break;
        case Name:
          if (tag_space(c)) state = AfterName;
          else if (c == '/') state = SelfClosing;
          else if (c == '=') state = BeforeValue;
          else if (c == '>') return self_closing = false, at + 1;
          break;
        case AfterName:
          if (c == '/') state = SelfClosing;
          else if (c == '=') state = BeforeValue;
          else if (c == '>') return self_closing = false, at + 1;
          else if (!tag_space(c)) state = Name;
          break;
        case BeforeValue:
          if (c == '"') state = Double;
          else if (c == '\'') state = Single;
          else if (c == '>') return self_closing = false, at + 1;
          else if (!tag_space(c)) state = Unquoted;
          break;
        case Double:
          if (c == '"') state = AfterQuoted;
          break;
        case Single:
          if (c == '\'') state = AfterQuoted;
          break;
        case Unquoted:
          if (tag_space(c)) state = Before;
          else if (c == '>') return self_closing = false, at + 1;
          break;
        case SelfClosing:
          if (c == '>') return self_closing = true, at + 1;
          state = Before;
          --at;  // read again in the state before an attribute name
          break;
      }
    }
    return std::string_view::npos;
  };
  std::string name;
  bool self_closing = false;
  while (true) {
    i = html.find('<', i);
    if (i == std::string_view::npos || !spend(i)) return false;
    char c = i + 1 < html.size() ? html[i + 1] : '\0';
    if (ascii_letter(c)) {
      i = read_tag(i + 1, name, self_closing);
      if (i == std::string_view::npos || breaks_out(name)) return false;
      if (name == "svg" && !self_closing) ++svg;
      if (name == "math" && !self_closing) ++math;
      if (svg == 0 && math == 0) break;  // "<svg/>"
      if (integration_point(name) && !self_closing) {
        // Text only, up to the element's own end tag.
        std::size_t end = html.find('<', i);
        if (end == std::string_view::npos || html.substr(end + 1, 1) != "/") return false;
        std::string end_name;
        i = read_tag(end + 2, end_name, self_closing);
        if (i == std::string_view::npos || end_name != name) return false;
      }
    } else if (c == '/' && i + 2 < html.size() && ascii_letter(html[i + 2])) {
      i = read_tag(i + 2, name, self_closing);
      if (i == std::string_view::npos) return false;
      if (name == "svg" && svg > 0) --svg;
      if (name == "math" && math > 0) --math;
      if (svg == 0 && math == 0) break;
    } else if (c == '/' && i + 2 < html.size() && html[i + 2] == '>') {
      i += 3;  // "</>" is dropped
    } else if (c == '!' && html.substr(i, 4) == "<!--") {
      std::size_t body = i + 4;
      if (html.substr(body, 1) == ">") i = body + 1;
      else if (html.substr(body, 2) == "->") i = body + 2;
      else {
        std::size_t dash = html.find("--", body);
        while (dash != std::string_view::npos && html.substr(dash + 2, 1) != ">" && html.substr(dash + 2, 2) != "!>")
          dash = html.find("--", dash + 1);
        if (dash == std::string_view::npos) return false;
        i = dash + (html[dash + 2] == '>' ? 3 : 4);
      }
    } else if (c == '!' || c == '?' || c == '/') {
      return false;
    } else {
      ++i;  // a "<" of text
    }
  }
  budget -= i - start;
  return true;
}

// What a scan of a fragment's markup finds before gumbo's fragment mode may
// read it (ASCII case ignored).
struct FragmentMarks {
  bool foreign = false;  // "<svg" or "<math": foreign content may start
  // Foreign content that gumbo's fragment mode may read otherwise than a page.
  bool foreign_differs = false;
  // After "</body" or "</html", markup that may be a comment: "<!", "<?", or
  // "</" without a letter after it.
  bool comment_after_end = false;
};

FragmentMarks scan_fragment(std::string_view html) {
  auto at = [&](std::size_t i, std::string_view word) {
    if (html.size() - i < word.size()) return false;
    for (std::size_t k = 0; k < word.size(); ++k)
      if (lower_ascii_char(html[i + k]) != word[k]) return false;
    return true;
  };
  auto ends_name = [&](std::size_t i) {
    return i >= html.size() || tag_space(html[i]) || html[i] == '/' || html[i] == '>';
  };
  auto letter = [&](std::size_t i) { return i < html.size() && ascii_letter(html[i]); };
  FragmentMarks marks;
  bool ended = false;
  // Foreign content is read from every "<svg" and "<math", whatever it may
  // sit in (a script, a value): the reader then starts where a real start
  // tag would. Past four readings of the whole text, it gives up.
  std::size_t budget = 4 * html.size() + 4096;
  for (std::size_t i = html.find('<'); i != std::string_view::npos; i = html.find('<', i + 1)) {
    if ((at(i + 1, "svg") && ends_name(i + 4)) || (at(i + 1, "math") && ends_name(i + 5))) {
      marks.foreign = true;
      if (!marks.foreign_differs && !foreign_content_reads_alike(html, i, budget)) marks.foreign_differs = true;
    }
    if (ended && (at(i + 1, "!") || at(i + 1, "?") || (at(i + 1, "/") && !letter(i + 2))))
      marks.comment_after_end = true;
    if (at(i + 1, "/body") || at(i + 1, "/html")) ended = true;
  }
  return marks;
}

// True when an element in SVG or MathML carries a name that, in a page, ends
// foreign content (the HTML elements a browser breaks out to, and <font> with
// color, face or size): gumbo's fragment mode keeps them inside instead.
bool kept_in_foreign_content(const GumboNode* root) {
  static constexpr GumboTag breakers[] = {
      GUMBO_TAG_B,     GUMBO_TAG_BIG,    GUMBO_TAG_BLOCKQUOTE, GUMBO_TAG_BODY,   GUMBO_TAG_BR,    GUMBO_TAG_CENTER,
      GUMBO_TAG_CODE,  GUMBO_TAG_DD,     GUMBO_TAG_DIV,        GUMBO_TAG_DL,     GUMBO_TAG_DT,    GUMBO_TAG_EM,
      GUMBO_TAG_EMBED, GUMBO_TAG_H1,     GUMBO_TAG_H2,         GUMBO_TAG_H3,     GUMBO_TAG_H4,    GUMBO_TAG_H5,
      GUMBO_TAG_H6,    GUMBO_TAG_HEAD,   GUMBO_TAG_HR,         GUMBO_TAG_I,      GUMBO_TAG_IMG,   GUMBO_TAG_LI,
      GUMBO_TAG_LISTING, GUMBO_TAG_MENU, GUMBO_TAG_META,       GUMBO_TAG_NOBR,   GUMBO_TAG_OL,    GUMBO_TAG_P,
      GUMBO_TAG_PRE,   GUMBO_TAG_RUBY,   GUMBO_TAG_S,          GUMBO_TAG_SMALL,  GUMBO_TAG_SPAN,  GUMBO_TAG_STRIKE,
      GUMBO_TAG_STRONG, GUMBO_TAG_SUB,   GUMBO_TAG_SUP,        GUMBO_TAG_TABLE,  GUMBO_TAG_TT,    GUMBO_TAG_U,
      GUMBO_TAG_UL,    GUMBO_TAG_VAR};
  auto is_element = [](const GumboNode* n) { return n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE; };
  // In document order through the parent links, with no stack of our own.
  const GumboNode* n = root;
  while (n != nullptr) {
    const GumboElement& el = n->v.element;
    if (el.tag_namespace != GUMBO_NAMESPACE_HTML) {
      if (std::find(std::begin(breakers), std::end(breakers), el.tag) != std::end(breakers)) return true;
      if (el.tag == GUMBO_TAG_FONT)
        for (const char* name : {"color", "face", "size"})
          if (gumbo_get_attribute(&el.attributes, name) != nullptr) return true;
    }
    // The next element: the first child element, else the next element
    // after this node or after one of its ancestors below `root`.
    const GumboNode* next = nullptr;
    const GumboVector* children = &el.children;
    std::size_t from = 0;
    for (const GumboNode* at = n; next == nullptr;) {
      for (std::size_t i = from; i < children->length && next == nullptr; ++i) {
        const auto* c = static_cast<const GumboNode*>(children->data[i]);
        if (is_element(c)) next = c;
      }
      if (next != nullptr || at == root) break;
      from = at->index_within_parent + 1;
      at = at->parent;
      children = &at->v.element.children;
    }
    n = next;
  }
  return false;
}

Document parse(std::string_view html, bool fragment) {
  static constexpr std::string_view cdata = "<![CDATA[";
  bool has_cdata = html.find(cdata) != std::string_view::npos;
  Arena arena(html.size());
  GumboOptions options = kGumboDefaultOptions;
  options.allocator = arena_allocate;
  options.deallocator = arena_deallocate;
  options.userdata = &arena;
  options.max_errors = 0;
  GumboOutput* output = nullptr;
  // A fragment is read as the content of the body of a standards-mode page,
  // which is how a browser builds the children of a <div> there. Gumbo's
  // fragment mode (body context) builds the same tree from the markup as it
  // is, with no copy, save in two cases: it follows an older rule that keeps
  // <p>, <img> and the like inside <svg> and <math>, where a browser breaks
  // out of them, and with no body element of its own it keeps a comment after
  // "</body>" or "</html>" in place, where a page moves it out of the body.
  // Once foreign content has gone its own way, gumbo may even fail an
  // assertion further on, so the markup is scanned first: a fragment that may
  // have such a comment or whose foreign content may break out is read behind
  // a doctype and a <body> from the start. (Should a tree still show an
  // element kept in foreign content, it is read again that way.)
  if (fragment && !has_cdata) {
    FragmentMarks marks = scan_fragment(html);
    if (!marks.comment_after_end && !marks.foreign_differs) {
      options.fragment_context = GUMBO_TAG_BODY;
      output = gumbo_parse_with_options(&options, html.data(), html.size());
      if (output != nullptr && marks.foreign && kept_in_foreign_content(output->root)) {
        arena.clear();
        output = nullptr;
      }
      options.fragment_context = GUMBO_TAG_LAST;
    }
  }
  std::string buffer;
  if (output == nullptr && (fragment || has_cdata)) {
    static constexpr std::string_view prefix = "<!DOCTYPE html><body>";
    buffer.reserve(prefix.size() + html.size() + 16);
    if (fragment) buffer += prefix;
    // Gumbo 0.10 fails an internal assertion (and aborts the process) on some
    // CDATA sections in foreign content inside tables. "<!-[CDATA[" is a bogus
    // comment in every context: outside <svg> and <math> that is what a CDATA
    // section is anyway; inside them its text becomes a comment.
    std::size_t start = 0;
    for (std::size_t at = html.find(cdata); at != std::string_view::npos; at = html.find(cdata, start)) {
      buffer.append(html, start, at - start);
      buffer += "<!-[CDATA[";
      start = at + cdata.size();
    }
    buffer.append(html, start, html.size() - start);
    html = buffer;
  }
  if (output == nullptr) output = gumbo_parse_with_options(&options, html.data(), html.size());
  Document doc;
  if (output == nullptr) return doc;
  arena.start_releasing();
  if (fragment) {
    // In fragment mode the root element holds the fragment; behind the
    // prefix, the body does.
    const GumboNode* from = output->root;
    if (!buffer.empty()) {
      const GumboVector& top = output->root->v.element.children;
      from = nullptr;
      for (unsigned i = 0; i < top.length; ++i) {
        const auto* n = static_cast<const GumboNode*>(top.data[i]);
        if (n->type == GUMBO_NODE_ELEMENT && n->v.element.tag == GUMBO_TAG_BODY) from = n;
      }
    }
    if (from != nullptr) copy_children(doc, arena, html, from, doc.root());
  } else {
    const GumboDocument& d = output->document->v.document;
    if (d.has_doctype) {
      NodeId dt = doc.add_node(NodeKind::Doctype, Namespace::Html, d.name);
      doc.append_child(doc.root(), dt);
    }
    copy_children(doc, arena, html, output->document, doc.root());
  }
  return doc;
}

}  // namespace

Document parse_document(std::string_view html) { return parse(html, false); }
Document parse_fragment(std::string_view html) { return parse(html, true); }

// ---- Serialising ---------------------------------------------------------------

bool is_void_element(std::string_view name) noexcept {
  static constexpr std::string_view names[] = {"area",  "base",   "basefont", "bgsound", "br",
                                               "col",   "embed",  "frame",    "hr",      "img",
                                               "input", "keygen", "link",     "meta",    "param",
                                               "source", "track", "wbr"};
  return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

namespace {

bool is_raw_text_parent(std::string_view name) noexcept {
  // noscript is not among them: the parser reads its content as markup.
  static constexpr std::string_view names[] = {"style",   "script",   "xmp",      "iframe",
                                               "noembed", "noframes", "plaintext"};
  return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

constexpr std::string_view nbsp = "\xC2\xA0";

}  // namespace

void append_escaped_text(std::string& out, std::string_view text) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char* rep = nullptr;
    std::size_t skip = 1;
    switch (text[i]) {
      case '&': rep = "&amp;"; break;
      case '<': rep = "&lt;"; break;
      case '>': rep = "&gt;"; break;
      case '\xC2':
        if (i + 1 < text.size() && text[i + 1] == '\xA0') {
          rep = "&nbsp;";
          skip = 2;
        }
        break;
      default: break;
    }
    if (rep == nullptr) continue;
    out.append(text, start, i - start);
    out += rep;
    i += skip - 1;
    start = i + 1;
  }
  out.append(text, start, text.size() - start);
}

void append_escaped_attribute(std::string& out, std::string_view value) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char* rep = nullptr;
    std::size_t skip = 1;
    switch (value[i]) {
      case '&': rep = "&amp;"; break;
      case '"': rep = "&quot;"; break;
      case '\xC2':
        if (i + 1 < value.size() && value[i + 1] == '\xA0') {
          rep = "&nbsp;";
          skip = 2;
        }
        break;
      default: break;
    }
    if (rep == nullptr) continue;
    out.append(value, start, i - start);
    out += rep;
    i += skip - 1;
    start = i + 1;
  }
  out.append(value, start, value.size() - start);
}

namespace {

void open_tag(std::string& out, const Document& doc, NodeId n) {
  out += '<';
  out += doc.name(n);
  for (const Attribute& a : doc.attributes(n)) {
    out += ' ';
    out += a.name;
    out += "=\"";
    append_escaped_attribute(out, a.value);
    out += '"';
  }
  out += '>';
}

bool is_void(const Document& doc, NodeId n) {
  return doc.ns(n) == Namespace::Html && is_void_element(doc.name(n));
}

// Writes one node other than an element's end; returns true when the caller
// should descend into the node's children.
bool write_start(std::string& out, const Document& doc, NodeId n) {
  switch (doc.kind(n)) {
    case NodeKind::Root: return true;
    case NodeKind::Element: {
      open_tag(out, doc, n);
      if (is_void(doc, n)) return false;
      if (doc.ns(n) == Namespace::Html) {
        const std::string& name = doc.name(n);
        // The parser drops one line feed right after these start tags.
        if (name == "pre" || name == "textarea" || name == "listing") {
          NodeId first = doc.first_child(n);
          if (first != no_node && doc.kind(first) == NodeKind::Text && !doc.text(first).empty() &&
              doc.text(first)[0] == '\n')
            out += '\n';
        }
      }
      return true;
    }
    case NodeKind::Text: {
      NodeId p = doc.parent(n);
      if (p != no_node && doc.kind(p) == NodeKind::Element && doc.ns(p) == Namespace::Html &&
          is_raw_text_parent(doc.name(p)))
        out += doc.text(n);
      else
        append_escaped_text(out, doc.text(n));
      return false;
    }
    case NodeKind::Comment:
      out += "<!--";
      out += doc.text(n);
      out += "-->";
      return false;
    case NodeKind::Doctype:
      out += "<!DOCTYPE ";
      out += doc.name(n);
      out += '>';
      return false;
  }
  return false;
}

void write_end(std::string& out, const Document& doc, NodeId n) {
  if (doc.kind(n) != NodeKind::Element || is_void(doc, n)) return;
  out += "</";
  out += doc.name(n);
  out += '>';
}

// Writes the subtree of `top` (with `top` itself when `with_self`), iteratively.
void write_tree(std::string& out, const Document& doc, NodeId top, bool with_self) {
  if (with_self && !write_start(out, doc, top)) return;
  NodeId n = doc.first_child(top);
  while (n != no_node) {
    if (write_start(out, doc, n) && doc.first_child(n) != no_node) {
      n = doc.first_child(n);
      continue;
    }
    write_end(out, doc, n);
    // Climb until a next sibling turns up, closing elements on the way.
    while (n != top && doc.next_sibling(n) == no_node) {
      n = doc.parent(n);
      if (n == top) break;
      write_end(out, doc, n);
    }
    if (n == top) break;
    n = doc.next_sibling(n);
  }
  if (with_self) write_end(out, doc, top);
}

}  // namespace

void serialize_children_to(std::string& out, const Document& doc, NodeId n) { write_tree(out, doc, n, false); }

std::string serialize_children(const Document& doc, NodeId n) {
  std::string out;
  serialize_children_to(out, doc, n);
  return out;
}

std::string serialize(const Document& doc, NodeId n) {
  std::string out;
  write_tree(out, doc, n, doc.kind(n) != NodeKind::Root);
  return out;
}

}  // namespace vorn::html
