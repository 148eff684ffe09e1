// The corpus of known XSS vectors (fixtures/xss_vectors.txt) through the
// reading sanitiser. Here: every output is a fixed point and keeps nothing a
// browser would run or load. The outputs are also written as JSON, to the path
// in VORN_XSS_OUT when it is set (else next to this executable), for the
// browser test that inserts them into the real page under the app's CSP
// (frontend/browser-tests/sanitizer-xss.test.mjs).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/reading/sanitize.hpp"
#include "platform/html.hpp"

using namespace vorn::reading;
namespace html = vorn::html;

namespace {

struct Vector {
  std::string name;
  std::string input;
};

std::vector<Vector> load_vectors() {
  std::ifstream in(std::string(VORN_SOURCE_DIR) + "/tests/core/reading/fixtures/xss_vectors.txt", std::ios::binary);
  std::vector<Vector> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("#### ")) {
      out.push_back({line.substr(5), {}});
    } else if (!out.empty()) {
      if (!out.back().input.empty() || line.empty()) out.back().input += '\n';
      out.back().input += line;
    }
  }
  // A vector's own line breaks stay; the one before the next header goes.
  for (Vector& v : out)
    if (v.input.starts_with('\n')) v.input.erase(0, 1);
  return out;
}

void append_json_string(std::string& out, const std::string& s) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::filesystem::path output_path() {
  if (const char* given = std::getenv("VORN_XSS_OUT"); given != nullptr && *given != '\0') return given;
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "xss-sanitised.json";
}

}  // namespace

TEST(SanitizeXssCorpus, OutputsAreFixedPointsWithNothingToRunOrLoad) {
  std::vector<Vector> vectors = load_vectors();
  ASSERT_GE(vectors.size(), 40u) << "the corpus did not load";
  std::string json = "[\n";
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    const Vector& v = vectors[i];
    std::string out = sanitize_html(v.input);
    EXPECT_EQ(sanitize_html(out), out) << v.name;

    // What a browser builds from the output: no script-capable element, no
    // event handler, no URL attribute outside the allow-list, no style left
    // with a loading function.
    html::Document doc = html::parse_fragment(out);
    for (html::NodeId n = doc.root(); n != html::no_node; n = doc.next_in_order(n, doc.root())) {
      if (!doc.is_element(n)) continue;
      EXPECT_EQ(doc.ns(n), html::Namespace::Html) << v.name << ": " << doc.name(n);
      for (const char* tag : {"script", "style", "iframe", "object", "embed", "form", "base", "meta", "link",
                              "svg", "math", "template", "noscript", "input", "textarea"})
        EXPECT_NE(doc.name(n), tag) << v.name;
      for (const html::Attribute& a : doc.attributes(n)) {
        EXPECT_FALSE(a.name.starts_with("on")) << v.name << ": " << a.name;
        if (a.name == "href" || a.name == "src" || a.name == "poster" || a.name == "cite") {
          EXPECT_TRUE(url_allowed(a.value)) << v.name << ": " << a.value;
        }
        if (a.name == "style") {
          std::string style = lower(a.value);
          for (const char* bad : {"url(", "expression(", "image-set(", "image(", "cross-fade(", "@import", "\\",
                                  "-moz-binding", "javascript:"})
            EXPECT_EQ(style.find(bad), std::string::npos) << v.name << ": " << a.value;
        }
      }
    }

    json += "  {\"name\": ";
    append_json_string(json, v.name);
    json += ", \"input\": ";
    append_json_string(json, v.input);
    json += ", \"output\": ";
    append_json_string(json, out);
    json += i + 1 < vectors.size() ? "},\n" : "}\n";
  }
  json += "]\n";

  std::filesystem::path path = output_path();
  std::filesystem::path temp = path;
  temp += ".tmp." + std::to_string(::getpid());
  {
    std::ofstream file(temp, std::ios::binary | std::ios::trunc);
    file << json;
    ASSERT_TRUE(file.good()) << temp;
  }
  std::filesystem::rename(temp, path);
}
