/*
 * Reads, stores and removes secrets through a shared credential store. Each handler has two
 * halves: it decodes the arguments and checks the name first, then returns a BlockingWork whose
 * closure makes the store call later on the blocking pool. A bad argument or an unknown name is
 * therefore rejected before the store is reached.
 */
#include "desktop/commands/credential.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>

#include "desktop/commands/dispatch.hpp"
#include "platform/json.hpp"

namespace vorn::desktop {
namespace {

bool known_name(std::string_view name) {
  return std::find(kCredentialNames.begin(), kCredentialNames.end(), name) != kCredentialNames.end();
}

// The name's text in a rejection: the names are short fixed words, so an
// unknown one is shown only when it looks like one.
std::string unknown_name(std::string_view name) {
  // `api_key2` is echoed; `My Key` is not, because of its capitals and space, nor is a name of 65
  // characters. An empty name counts as plain.
  const bool plain = name.size() <= 64 && std::all_of(name.begin(), name.end(), [](char c) {
                       return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
                     });
  return plain ? fmt::format("unknown credential name: {}", name) : std::string("unknown credential name");
}

std::expected<BlockingWork, std::string> credential_get(Call& call) {
  CredentialState* state = call.state<CredentialState>();
  auto name = call.required<std::string>("name");
  if (call.failed()) return call.rejection();
  if (!known_name(name)) return std::unexpected(unknown_name(name));
  // The closure holds its own shared_ptr and copies of the service and name, because the Call is
  // gone by the time it runs.
  return BlockingWork{[store = state->store(), service = state->service(), name]() -> Answer {
                        auto found = store->load(service, name);
                        if (!found) return failure(found.error().message);
                        // Nothing stored under the name is a normal answer, null, and not a
                        // failure.
                        if (!found->has_value()) return no_value();
                        std::string out;
                        json::append_quoted(out, **found);
                        return out;
                      },
                      ""};
}

std::expected<BlockingWork, std::string> credential_set(Call& call) {
  CredentialState* state = call.state<CredentialState>();
  auto name = call.required<std::string>("name");
  auto value = call.optional<std::string>("value");
  if (call.failed()) return call.rejection();
  if (!known_name(name)) return std::unexpected(unknown_name(name));
  return BlockingWork{[store = state->store(), service = state->service(), name,
                       value = std::move(value)]() -> Answer {
                        // Absent, null and empty values share this branch, so an empty string is
                        // never stored as a secret.
                        if (!value || value->empty()) {
                          auto removed = store->remove(service, name);
                          if (!removed) return failure(removed.error().message);
                          return no_value();
                        }
                        auto stored = store->store(service, name, *value);
                        if (!stored) return failure(stored.error().message);
                        return no_value();
                      },
                      ""};
}

}  // namespace

void register_credential_commands(CommandTable& table) {
  table.add_async("credential_get", credential_get);
  table.add_async("credential_set", credential_set);
}

}  // namespace vorn::desktop
