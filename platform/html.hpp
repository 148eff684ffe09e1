// The one HTML document model of the program: gumbo (HTML5 tree construction,
// so the tree is the one a browser builds) parses a page or a fragment into our
// own mutable arena DOM, which the sanitiser, the article extractor, the
// Markdown converter and export all work on; the serialiser writes it back.
//
//   auto doc = html::parse_fragment(text);       // children of a <div>
//   for (html::NodeId n = doc.first_child(doc.root()); n != html::no_node; ...)
//   doc.unwrap(n); doc.set_attribute(a, "rel", "noopener");
//   std::string out = html::serialize_children(doc, doc.root());
//
// Nodes live in the document and are named by index. A removed node stays in the
// arena, unreachable from the root; indices never move.
//
// Serialisation always writes double-quoted attributes. Attribute values escape
// "&", U+00A0 and the double quote ("&amp;", "&nbsp;", "&quot;"); text escapes
// "&", U+00A0, "<" and ">" (so later text searches never meet a raw "<" inside
// text or a raw quote inside a value). The text of script, style and the other
// raw-text elements is written as it is, as a browser does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::html {

using NodeId = std::uint32_t;
inline constexpr NodeId no_node = std::numeric_limits<NodeId>::max();

enum class NodeKind : std::uint8_t { Root, Element, Text, Comment, Doctype };
enum class Namespace : std::uint8_t { Html, Svg, MathMl };

struct Attribute {
  std::string name;  // lower case for HTML elements; "xlink:href" style for prefixed ones
  std::string value;
  friend bool operator==(const Attribute&, const Attribute&) = default;
};

class Document {
 public:
  Document();

  NodeId root() const noexcept { return 0; }
  std::size_t size() const noexcept { return (blocks_.size() - 1) * block_nodes + blocks_.back().size(); }

  NodeKind kind(NodeId n) const { return node(n).kind; }
  bool is_element(NodeId n) const { return node(n).kind == NodeKind::Element; }
  // An element of the HTML namespace with this (lower-case) name.
  bool is_html(NodeId n, std::string_view name) const {
    const Node& node = this->node(n);
    return node.kind == NodeKind::Element && node.ns == Namespace::Html && node.data == name;
  }
  Namespace ns(NodeId n) const { return node(n).ns; }
  // The tag name of an element (lower case in HTML, camel case where SVG has
  // it), the name of a doctype; the data of a text or comment node.
  const std::string& name(NodeId n) const { return node(n).data; }
  const std::string& text(NodeId n) const { return node(n).data; }

  NodeId parent(NodeId n) const { return node(n).parent; }
  NodeId first_child(NodeId n) const { return node(n).first_child; }
  NodeId last_child(NodeId n) const { return node(n).last_child; }
  NodeId next_sibling(NodeId n) const { return node(n).next; }
  NodeId previous_sibling(NodeId n) const { return node(n).prev; }

  // The next node after `n` in document order inside `scope` (pre-order);
  // `skip_children` passes over the subtree of `n`.
  NodeId next_in_order(NodeId n, NodeId scope, bool skip_children = false) const;

  const std::vector<Attribute>& attributes(NodeId n) const { return node(n).attributes; }
  std::vector<Attribute>& attributes(NodeId n) { return node(n).attributes; }
  const std::string* attribute(NodeId n, std::string_view name) const;
  bool has_attribute(NodeId n, std::string_view name) const { return attribute(n, name) != nullptr; }
  // Replaces the value of the first attribute of that name, or appends one.
  void set_attribute(NodeId n, std::string_view name, std::string value);
  bool remove_attribute(NodeId n, std::string_view name);

  NodeId create_element(std::string name, Namespace ns = Namespace::Html);
  NodeId create_text(std::string text);
  NodeId create_comment(std::string text);

  // Insertion detaches `child` from wherever it was first, so these also move.
  // `child` must not be `parent` or one of its ancestors.
  void append_child(NodeId parent, NodeId child);
  // Inserts before `ref` (a child of `parent`); no_node appends.
  void insert_before(NodeId parent, NodeId child, NodeId ref);
  // Detaches the node (with its subtree) from its parent.
  void remove(NodeId n);
  // Puts the node's children in its place and removes the node.
  void unwrap(NodeId n);
  void rename(NodeId n, std::string name) { node(n).data = std::move(name); }
  void set_text(NodeId n, std::string text) { node(n).data = std::move(text); }

  // The concatenated text of every text node below (or at) `n`, as the DOM's
  // textContent.
  std::string text_content(NodeId n) const;

  // Simple queries over the descendants of `scope` in document order. Tag and
  // attribute names are matched as stored (lower case for HTML).
  std::vector<NodeId> by_tag(NodeId scope, std::string_view tag) const;
  std::vector<NodeId> by_class(NodeId scope, std::string_view class_name) const;
  NodeId by_id(NodeId scope, std::string_view id) const;
  // With a value: elements whose attribute equals it; without: every element carrying it.
  std::vector<NodeId> by_attribute(NodeId scope, std::string_view name,
                                   std::optional<std::string_view> value = std::nullopt) const;

  // Appends a node taken over from a parser; used by the gumbo reader.
  NodeId add_node(NodeKind kind, Namespace ns, std::string data);

 private:
  struct Node {
    NodeKind kind = NodeKind::Root;
    Namespace ns = Namespace::Html;
    NodeId parent = no_node;
    NodeId first_child = no_node;
    NodeId last_child = no_node;
    NodeId prev = no_node;
    NodeId next = no_node;
    std::string data;
    std::vector<Attribute> attributes;
  };
  // Nodes live in blocks of 4096 (the first one grows as a vector does), so a
  // large tree is never moved into a bigger array: it grows block by block
  // while the parser's tree is handed back, never as a whole beside it.
  static constexpr unsigned block_bits = 12;
  static constexpr std::size_t block_nodes = std::size_t{1} << block_bits;
  Node& node(NodeId n) { return blocks_[n >> block_bits][n & (block_nodes - 1)]; }
  const Node& node(NodeId n) const { return blocks_[n >> block_bits][n & (block_nodes - 1)]; }
  std::vector<std::vector<Node>> blocks_;
};

// Parses a whole page (html, head and body are always there).
Document parse_document(std::string_view html);
// Parses a fragment as the children of a <div> in a body: the root's children
// are the fragment's top-level nodes.
Document parse_fragment(std::string_view html);

// The node with its subtree (a root: its children).
std::string serialize(const Document& doc, NodeId n);
// Only the children of the node (innerHTML).
std::string serialize_children(const Document& doc, NodeId n);
void serialize_children_to(std::string& out, const Document& doc, NodeId n);

// The escapes of the serialiser.
void append_escaped_text(std::string& out, std::string_view text);
void append_escaped_attribute(std::string& out, std::string_view value);

// Void elements of HTML (no end tag, no content).
bool is_void_element(std::string_view name) noexcept;

}  // namespace vorn::html
