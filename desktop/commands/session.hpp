// Agent work sessions of a registered project (session_list, session_begin,
// session_finish, session_resume, session_interrupt) and the window that shows
// an agent's session page (open_session_window).
//
// The five session commands decode their arguments, need the registry store of
// the managed workspace::WorkspaceState only to turn a project ID into the
// project's folder, and leave every read and write of session files to the
// session module. open_session_window shows an outside http(s) page in one
// window of its own: no bridge, its own web context, never the app's pages.
#pragma once

#include <expected>
#include <string_view>

#include "core/agents/session.hpp"
#include "platform/json.hpp"

namespace vorn::desktop {

class CommandTable;

// The session window.
inline constexpr std::string_view kSessionWindowLabel = "zeb-session";
inline constexpr std::string_view kSessionWindowTitle = "ZEB 会话";
inline constexpr int kSessionWindowWidth = 1280;
inline constexpr int kSessionWindowHeight = 860;

// The `input` of session_finish: an object, or an array of six or seven values
// in the order completed, decisions, validation, unresolved, next_actions,
// context_for_next, task_ids (an absent task_ids is an empty list).
std::expected<session::SessionFinishInput, json::Error> read_finish_input(const json::Value& v,
                                                                          const json::ReadOptions& options);

void register_session_commands(CommandTable& table);

}  // namespace vorn::desktop
