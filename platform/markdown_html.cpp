/*
 * Turns Markdown into an HTML string: a fresh parser gets the chosen extensions, takes the whole
 * text and yields a node tree, which is then rendered. Calls share only the one-time extension
 * registration.
 */
#include "platform/markdown_html.hpp"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <memory>

namespace vorn::markdown {

namespace {

struct ParserDeleter {
  void operator()(cmark_parser* p) const noexcept { cmark_parser_free(p); }
};
struct NodeDeleter {
  void operator()(cmark_node* n) const noexcept { cmark_node_free(n); }
};

cmark_syntax_extension* extension(const char* name) {
  // The static initialiser runs once, even when threads race on the first call, and must precede
  // the lookup by name.
  static const bool registered = [] {
    cmark_gfm_core_extensions_ensure_registered();
    return true;
  }();
  (void)registered;
  return cmark_find_syntax_extension(name);
}

}  // namespace

std::string render_html(std::string_view markdown, HtmlExtensions extensions) {
  int options = CMARK_OPT_UNSAFE;
  if (extensions.footnotes) options |= CMARK_OPT_FOOTNOTES;
  std::unique_ptr<cmark_parser, ParserDeleter> parser(cmark_parser_new(options));
  auto attach = [&](bool on, const char* name) {
    if (!on) return;
    if (cmark_syntax_extension* ext = extension(name)) cmark_parser_attach_syntax_extension(parser.get(), ext);
  };
  // Attach before feeding, because block parsing starts during the feed.
  attach(extensions.tables, "table");
  attach(extensions.strikethrough, "strikethrough");
  attach(extensions.tasklist, "tasklist");
  cmark_parser_feed(parser.get(), markdown.data(), markdown.size());
  std::unique_ptr<cmark_node, NodeDeleter> document(cmark_parser_finish(parser.get()));
  // The extension list belongs to the parser, so the parser must still be alive here.
  char* rendered = cmark_render_html(document.get(), options, cmark_parser_get_syntax_extensions(parser.get()));
  std::string out(rendered ? rendered : "");
  // The buffer came from cmark's allocator, so that allocator releases it once copied.
  cmark_get_default_mem_allocator()->free(rendered);
  return out;
}

}  // namespace vorn::markdown
