/*
 * Pulls single values out of page or script text by regular expression, without building a
 * document tree, so text inside comments or scripts can match too. Patterns are compiled on each
 * call, the first match counts, and its first capture group goes through the shared entity
 * decoder. A pattern that fails to compile is treated like no match, so callers see an empty
 * optional either way.
 */
#include "core/reading/html_readers.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "core/reading/extract.hpp"
#include "core/reading/html_text.hpp"
#include "platform/regex.hpp"

namespace vorn::reading {

namespace {

bool blank(std::string_view s) { return text::trim_white_space(s).empty(); }

// Group 1 of the first match of `pattern` in `text`; nothing when the pattern
// does not compile or does not match.
std::optional<std::string> first_group(std::string_view pattern, std::string_view text) {
  auto re = regex::Regex::compile(pattern);
  if (!re) return std::nullopt;
  auto m = re->find(text);
  if (!m) return std::nullopt;
  return std::string(m->group(1));
}

// The blank test runs after decoding, so a value of just "&nbsp;" becomes a space and counts as
// absent.
std::optional<std::string> decoded_unless_blank(std::optional<std::string> raw) {
  if (!raw) return std::nullopt;
  std::string value = decode_html_entities(*raw);
  if (blank(value)) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::string> attribute_value(std::string_view text, std::string_view name) {
  auto raw = first_group(fmt::format("{}=\"([^\"]*)\"", name), text);
  if (!raw) return std::nullopt;
  return decode_html_entities(*raw);
}

std::optional<std::string> data_attribute(std::string_view text, std::string_view name) {
  return decoded_unless_blank(first_group(fmt::format("data-{}=\"([^\"]*)\"", name), text));
}

std::optional<std::string> js_string_var(std::string_view text, std::string_view name) {
  return decoded_unless_blank(first_group(fmt::format("var\\s+{}\\s*=\\s*['\"]([^'\"]*)['\"]\\s*;", name), text));
}

std::optional<std::string> wechat_nickname(std::string_view html) {
  // The htmlDecode form cannot match here, because only white space may stand between the equals
  // sign and the quote; a blank plain value also falls through to it.
  if (auto plain = js_string_var(html, "nickname")) return plain;
  auto raw = first_group("var\\s+nickname\\s*=\\s*htmlDecode\\(\"([^\"]*)\"\\)", html);
  if (!raw) return std::nullopt;
  std::string out = collapse_whitespace(decode_html_entities(*raw));
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::string> meta_image(std::string_view html) {
  // The closing quote must follow the key directly, so "og:image:width" is passed over.
  auto a = regex::Regex::compile(
      R"((?is)<meta\b[^>]*?(?:property|name)\s*=\s*["'](?:og:image|twitter:image)["'][^>]*?content\s*=\s*["']([^"']+)["'])");
  if (!a) return std::nullopt;
  auto m = a->find(html);
  if (!m) {
    auto b = regex::Regex::compile(
        R"((?is)<meta\b[^>]*?content\s*=\s*["']([^"']+)["'][^>]*?(?:property|name)\s*=\s*["'](?:og:image|twitter:image)["'])");
    if (!b) return std::nullopt;
    m = b->find(html);
    if (!m) return std::nullopt;
  }
  // Turns "?a=1&amp;b=2" into "?a=1&b=2".
  return decode_html_entities(m->group(1));
}

}  // namespace vorn::reading
