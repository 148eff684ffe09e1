/*
 * Maps the four sign-in commands onto the core sign-in operations. auth_status answers straight
 * from the state, while the other three return a BlockingWork that auth_work builds: it takes the
 * state and the launcher from the Call at once and leaves the operation for later. The AuthHost
 * made by auth_host joins the two sides, sharing ownership of the state and sending status changes
 * out as events.
 */
#include "desktop/commands/auth.hpp"

#include <string>
#include <typeindex>

#include "core/auth/login.hpp"
#include "core/auth/refresh.hpp"
#include "desktop/commands/dispatch.hpp"

namespace vorn::desktop {
namespace {

// The launcher a placed ExternalOpener gives (tests), else the desktop's.
BrowserLauncher launcher_of(const Call& call) {
  // The lookup key and the cast below must name the same type, because the void pointer carries
  // none. An environment without find_state counts as one with no opener placed.
  void* placed = call.env().find_state ? call.env().find_state(std::type_index(typeid(ExternalOpener))) : nullptr;
  return placed != nullptr ? static_cast<ExternalOpener*>(placed)->launch : default_browser_launcher();
}

Answer status_answer(auth::Outcome<auth::AuthStatus> outcome) {
  if (!outcome) return failure(std::move(outcome.error()));
  return auth::status_json(*outcome);
}

Answer auth_status(Call& call) {
  auto* state = call.state<auth::AuthState>();
  if (call.failed()) return call.rejection();
  return auth::status_json(state->status());
}

// One blocking task running `operation` on the sign-in state.
template <class Operation>
std::expected<BlockingWork, std::string> auth_work(Call& call, Operation operation, std::string interrupted) {
  auto* state = call.state<auth::AuthState>();
  if (call.failed()) return call.rejection();
  // The host is built now and captured by value, so the closure keeps no reference to the Call.
  return BlockingWork{[host = auth_host(call.app(), *state, launcher_of(call)), operation]() -> Answer {
                        return status_answer(operation(host));
                      },
                      std::move(interrupted)};
}

std::expected<BlockingWork, std::string> auth_start_login(Call& call) {
  return auth_work(call, [](const auth::AuthHost& host) { return auth::start_login(host); }, "登录任务中断：");
}

std::expected<BlockingWork, std::string> auth_refresh(Call& call) {
  return auth_work(call, [](const auth::AuthHost& host) { return auth::refresh_and_report(host); }, "刷新任务中断：");
}

std::expected<BlockingWork, std::string> auth_unbind(Call& call) {
  return auth_work(call, [](const auth::AuthHost& host) { return auth::unbind_and_report(host); }, "解绑任务中断：");
}

}  // namespace

auth::AuthHost auth_host(const AppLink& app, const auth::AuthState& state, BrowserLauncher launcher) {
  auth::AuthHost host;
  // On a const state shared_from_this gives a pointer to const, hence the cast. The state must
  // already be owned by a shared_ptr, otherwise this throws std::bad_weak_ptr.
  host.state = std::const_pointer_cast<auth::AuthState>(state.shared_from_this());
  host.changed = [app](const auth::AuthStatus& status) { app.emit(kAuthChangedEvent, auth::status_json(status)); };
  host.open_browser = [launcher = std::move(launcher)](const std::string& url) -> auth::Outcome<void> {
    return open_in_browser(url, launcher);
  };
  return host;
}

std::filesystem::path auth_folder(const std::optional<std::filesystem::path>& preferences) {
  // "/data/desktop.json" gives "/data"; a bare "desktop.json" has no parent path and falls through
  // to the temporary folder.
  if (preferences && preferences->has_parent_path()) return preferences->parent_path();
  std::error_code ec;
  std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
  return (ec ? std::filesystem::path("/tmp") : temp) / "orlix-auth";
}

void register_auth_commands(CommandTable& table) {
  table.add("auth_status", auth_status);
  table.add_async("auth_start_login", auth_start_login);
  table.add_async("auth_refresh", auth_refresh);
  table.add_async("auth_unbind", auth_unbind);
}

}  // namespace vorn::desktop
