// libFuzzer target for the YAML layer:
// - a text the reader accepts and the renderer can write reads back from the
//   rendering to an equal value, and rendering that again gives the same text;
// - the same text as a task file's frontmatter and as a project contract is
//   read without crashing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/agents/contract.hpp"
#include "core/taskfile/parse.hpp"
#include "platform/yaml.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto value = vorn::yaml::parse(text)) {
    if (auto rendered = vorn::yaml::render(*value)) {
      auto again = vorn::yaml::parse(*rendered);
      check(again.has_value());
      check(*again == *value);
      check(vorn::yaml::render(*again) == rendered);
    }
  }
  (void)vorn::contract::parse_contract(text);
  std::string file = "---\n";
  file.append(text);
  if (!file.ends_with('\n')) file.push_back('\n');
  file.append("---\n- [ ] task <!--t:abc123-->\n");
  (void)vorn::parse::parse_inner(file);
  return 0;
}
