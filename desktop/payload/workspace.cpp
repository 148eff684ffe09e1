/*
 * Converts workspace registry records to JSON text and reads a project profile back from a parsed
 * JSON value. The write functions add one object to a writer they are given, so a project looks
 * the same alone, inside a workspace and inside a registration. The encode functions wrap them
 * through one helper that owns the output string. Reading accepts a profile as an array or as an
 * object, and both ways fill the same record or return the first error handed to them.
 */
#include "desktop/payload/workspace.hpp"

#include <optional>

namespace vorn::desktop::payload {
namespace {

// Names handed to the readers for their error messages: this one for the object form, the next for
// the array form. The 9 there has to match the number of values the array branch reads.
constexpr std::string_view kProfileRecord = "struct ProjectProfile";
constexpr std::string_view kProfileArity = "struct ProjectProfile with 9 elements";

// Writes a key with its array, so it may be called only inside an open object. No items gives an
// empty array.
void strings(json::Writer& w, std::string_view key, const std::vector<std::string>& items) {
  w.key(key).begin_array();
  for (const std::string& s : items) w.string(s);
  w.end_array();
}

void write_workspace(json::Writer& w, const workspace::Workspace& ws) {
  w.begin_object()
      .field("id", ws.id)
      .field("name", ws.name)
      .field("description", ws.description)
      .field("created_at", ws.created_at)
      .field("updated_at", ws.updated_at);
  w.key("projects").begin_array();
  for (const workspace::RegisteredProject& p : ws.projects) write_project(w, p);
  w.end_array().end_object();
}

// Gives the body a fresh writer over a local string and returns what it wrote. The body has to
// write exactly one complete value, since nothing is added or closed afterwards.
template <class F>
std::string written(F&& body) {
  std::string out;
  json::Writer w(out);
  body(w);
  return out;
}

}  // namespace

void write_project(json::Writer& w, const workspace::RegisteredProject& p) {
  w.begin_object()
      .field("id", p.id)
      .field("root_path", p.root_path)
      .field("name", p.name)
      .field("path_status", p.path_status)
      .field("created_at", p.created_at)
      .field("updated_at", p.updated_at);
  w.field("last_opened_at", p.last_opened_at);
  strings(w, "workspace_ids", p.workspace_ids);
  w.end_object();
}

std::string encode_project(const workspace::RegisteredProject& p) {
  return written([&](json::Writer& w) { write_project(w, p); });
}

std::string encode_workspace(const workspace::Workspace& ws) {
  return written([&](json::Writer& w) { write_workspace(w, ws); });
}

std::string encode_workspaces(const std::vector<workspace::Workspace>& list) {
  return written([&](json::Writer& w) {
    w.begin_array();
    for (const workspace::Workspace& ws : list) write_workspace(w, ws);
    w.end_array();
  });
}

std::string encode_registration(const workspace::ProjectRegistration& r) {
  return written([&](json::Writer& w) {
    w.begin_object().key("project");
    write_project(w, r.project);
    w.field("created", r.created).end_object();
  });
}

// The keys go out in the same order in which the array branch of read_project_profile takes its
// values. A new member has to be added to both branches there as well as here.
std::string encode_profile(const workspace::ProjectProfile& p) {
  return written([&](json::Writer& w) {
    w.begin_object()
        .field("description", p.description)
        .field("project_type", p.project_type)
        .field("lifecycle_status", p.lifecycle_status);
    strings(w, "tech_stack", p.tech_stack);
    w.field("current_milestone", p.current_milestone)
        .field("progress_summary", p.progress_summary)
        .field("blockers", p.blockers)
        .field("next_action", p.next_action)
        .field("updated_at", p.updated_at)
        .end_object();
  });
}

std::string encode_environment(const workspace::EnvironmentProfile& e) {
  return written([&](json::Writer& w) {
    w.begin_object().field("declared_json", e.declared_json).key("observed");
    // Without an observation the key is kept and holds null, because a key already written needs a
    // value after it.
    if (e.observed) {
      profile::write_observed(w, *e.observed);
    } else {
      w.null();
    }
    w.field("scanned_at", e.scanned_at);
    w.field("confirmed_at", e.confirmed_at);
    w.field("status", e.status).end_object();
  });
}

std::expected<workspace::ProjectProfile, json::Error> read_project_profile(const json::Value& value,
                                                                         const json::ReadOptions& options) {
  // Passes the caller's read options on to the elements of tech_stack. It holds them by reference,
  // which is enough because it is used only during this call.
  auto strings_of = [&options](const json::Value& v) { return json::read_array<std::string>(v, options); };
  workspace::ProjectProfile p;
  if (value.is_array()) {
    json::ArrayReader items(value, options);
    // Position alone decides the member in the array form, so the order of these pointers is part
    // of the format. Indexes 0 to 2 land here, 3 is tech_stack, 4 to 7 are the later texts and 8
    // is updated_at.
    std::string* texts_before[] = {&p.description, &p.project_type, &p.lifecycle_status};
    for (std::string* field : texts_before) {
      auto t = items.next<std::string>(kProfileArity);
      if (!t) return std::unexpected(t.error());
      *field = std::move(*t);
    }
    auto stack = items.next_with(kProfileArity, strings_of);
    if (!stack) return std::unexpected(stack.error());
    p.tech_stack = std::move(*stack);
    std::string* texts_after[] = {&p.current_milestone, &p.progress_summary, &p.blockers, &p.next_action};
    for (std::string* field : texts_after) {
      auto t = items.next<std::string>(kProfileArity);
      if (!t) return std::unexpected(t.error());
      *field = std::move(*t);
    }
    auto updated = items.next<std::int64_t>(kProfileArity);
    if (!updated) return std::unexpected(updated.error());
    p.updated_at = *updated;
    // Has to come after the ninth read, as it closes the array; its error refuses the whole
    // profile.
    if (auto done = items.finish(); !done) return std::unexpected(done.error());
    return p;
  }
  // Whatever is not an array comes here, and a value that cannot be opened as an object ends with
  // the error from open.
  auto rec = json::ObjectReader::open(value, kProfileRecord, options);
  if (!rec) return std::unexpected(rec.error());
  // These reads return plain values, not results to test one by one. A failure shows only at
  // finish, so p must not be used or returned before that check.
  p.description = rec->required<std::string>("description");
  p.project_type = rec->required<std::string>("project_type");
  p.lifecycle_status = rec->required<std::string>("lifecycle_status");
  p.tech_stack = rec->required_with("tech_stack", strings_of);
  p.current_milestone = rec->required<std::string>("current_milestone");
  p.progress_summary = rec->required<std::string>("progress_summary");
  p.blockers = rec->required<std::string>("blockers");
  p.next_action = rec->required<std::string>("next_action");
  p.updated_at = rec->required<std::int64_t>("updated_at");
  if (auto done = rec->finish(); !done) return std::unexpected(done.error());
  return p;
}

}  // namespace vorn::desktop::payload
