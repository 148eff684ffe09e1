// Project profiles and environment profiles.
#include "base/text.hpp"
#include "core/workspace/store.hpp"
#include "platform/json.hpp"

namespace vorn::workspace {
using detail::sql;
using error::Error;
using error::Kind;

namespace {

// Falls back to an empty list both when the text is not JSON and when the JSON cannot be read as
// an array of strings, so a damaged tech_stack column does not make the whole profile unreadable.
std::vector<std::string> read_tech_stack(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return {};
  auto list = json::read_array<std::string>(*doc);
  return list ? std::move(*list) : std::vector<std::string>{};
}

std::string write_tech_stack(const std::vector<std::string>& items) {
  std::string out;
  json::Writer w(out);
  w.begin_array();
  for (const std::string& s : items) w.string(s);
  w.end_array();
  return out;
}

// Binds every value in order from ?1; the first failure ends it.
template <class... Binds>
error::Status bind_all(Binds&&... results) {
  // By the time this body runs, each bind has already been called as an argument, in an order C++
  // leaves unspecified. The parameter number in each call places its value; the fold below only
  // inspects the results, left to right.
  error::Status out;
  auto check = [&out](const sqlite::Status& s) {
    // Once out holds an error, later failures are passed over, so the caller sees the leftmost
    // failed bind.
    if (out && !s) out = error::fail(sql(s.error()));
  };
  (check(results), ...);
  return out;
}

// Opens the store and checks that the project is registered.
error::Result<sqlite::Connection> open_for(const WorkspaceStore& store, std::string_view id) {
  auto db = store.open();
  if (!db) return error::fail(db.error());
  // Only success matters here; the project that was read is dropped. Without this step an
  // unregistered id would look like a registered project with no profile row, since both profile
  // readers answer a missing row with defaults.
  if (auto p = store.project(*db, id); !p) return error::fail(p.error());
  return db;
}

}  // namespace

error::Result<ProjectProfile> WorkspaceStore::project_profile(std::string_view id) const {
  auto db = open_for(*this, id);
  if (!db) return error::fail(db.error());
  auto q = db->prepare(
      "SELECT description, project_type, lifecycle_status, tech_stack, current_milestone, progress_summary, "
      "blockers, next_action, updated_at FROM project_profiles WHERE project_id = ?1");
  if (!q) return error::fail(sql(q.error()));
  if (auto b = q->bind_text(1, id); !b) return error::fail(sql(b.error()));
  auto step = q->step();
  if (!step) return error::fail(sql(step.error()));
  ProjectProfile p;
  // A registered project whose profile was not saved yet gets a default ProjectProfile. Nothing is
  // written for it.
  if (*step == sqlite::Step::Done) return p;
  // Indexes follow the column order of the SELECT above. The null at index 3 marks tech_stack,
  // which is JSON and needs decoding instead of a plain move. A column added to the query has to
  // shift this table, the loop bound of 8 and the updated_at index together.
  std::string* texts[] = {&p.description, &p.project_type, &p.lifecycle_status, nullptr, &p.current_milestone,
                          &p.progress_summary, &p.blockers, &p.next_action};
  for (int i = 0; i < 8; ++i) {
    auto t = q->column_text(i);
    if (!t) return error::fail(sql(t.error()));
    if (texts[i] != nullptr) {
      *texts[i] = std::move(*t);
    } else {
      p.tech_stack = read_tech_stack(*t);
    }
  }
  auto updated = q->column_int(8);
  if (!updated) return error::fail(sql(updated.error()));
  p.updated_at = *updated;
  return p;
}

// The profile is taken by value and adjusted in place, so what is returned carries the stored
// timestamp and lifecycle status without a second read. The caller's own updated_at is ignored.
error::Result<ProjectProfile> WorkspaceStore::set_project_profile(std::string_view id, ProjectProfile p) const {
  p.updated_at = now_ms();
  const std::string_view lifecycle = text::trim_white_space(p.lifecycle_status);
  // The trimmed view points into the string being replaced, so a new string is built from it
  // before the assignment. "  paused " is stored as "paused", and "   " as "active".
  p.lifecycle_status = lifecycle.empty() ? std::string("active") : std::string(lifecycle);
  const std::string tech_stack = write_tech_stack(p.tech_stack);
  auto db = open_for(*this, id);
  if (!db) return error::fail(db.error());
  // One statement covers both the first save and later ones. On conflict each profile column is
  // overwritten, so callers must send the complete profile: a field left empty clears the stored
  // value.
  auto q = db->prepare(
      "INSERT INTO project_profiles (project_id, description, project_type, lifecycle_status, tech_stack, "
      "current_milestone, progress_summary, blockers, next_action, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) "
      "ON CONFLICT(project_id) DO UPDATE SET description = excluded.description, "
      "project_type = excluded.project_type, lifecycle_status = excluded.lifecycle_status, "
      "tech_stack = excluded.tech_stack, current_milestone = excluded.current_milestone, "
      "progress_summary = excluded.progress_summary, blockers = excluded.blockers, "
      "next_action = excluded.next_action, updated_at = excluded.updated_at");
  if (!q) return error::fail(sql(q.error()));
  auto bound = bind_all(q->bind_text(1, id), q->bind_text(2, p.description), q->bind_text(3, p.project_type),
                        q->bind_text(4, p.lifecycle_status), q->bind_text(5, tech_stack),
                        q->bind_text(6, p.current_milestone), q->bind_text(7, p.progress_summary),
                        q->bind_text(8, p.blockers), q->bind_text(9, p.next_action), q->bind_int(10, p.updated_at));
  if (!bound) return error::fail(bound.error());
  if (auto done = q->execute(); !done) return error::fail(sql(done.error()));
  return p;
}

error::Result<EnvironmentProfile> WorkspaceStore::environment_profile(std::string_view id) const {
  auto db = open_for(*this, id);
  if (!db) return error::fail(db.error());
  auto q = db->prepare(
      "SELECT declared_json, observed_json, scanned_at, confirmed_at, status FROM environment_profiles "
      "WHERE project_id = ?1");
  if (!q) return error::fail(sql(q.error()));
  if (auto b = q->bind_text(1, id); !b) return error::fail(sql(b.error()));
  auto step = q->step();
  if (!step) return error::fail(sql(step.error()));
  EnvironmentProfile env;
  // Neither a scan nor a declaration has created a row yet; the default value stands for that
  // state.
  if (*step == sqlite::Step::Done) return env;
  auto declared = q->column_text(0);
  // The optional columns depend on which writer ran: a declaration alone leaves observed_json and
  // scanned_at NULL, a scan alone leaves confirmed_at NULL.
  auto observed = q->column_optional_text(1);
  auto scanned = q->column_optional_int(2);
  auto confirmed = q->column_optional_int(3);
  auto status = q->column_text(4);
  if (!declared) return error::fail(sql(declared.error()));
  if (!observed) return error::fail(sql(observed.error()));
  if (!scanned) return error::fail(sql(scanned.error()));
  if (!confirmed) return error::fail(sql(confirmed.error()));
  if (!status) return error::fail(sql(status.error()));
  env.declared_json = std::move(*declared);
  // Two layers are unwrapped here: the outer result was checked above, and this tests whether the
  // column was NULL. A NULL leaves env.observed at its default.
  if (*observed) env.observed = profile::parse_observed(**observed);
  env.scanned_at = *scanned;
  env.confirmed_at = *confirmed;
  env.status = std::move(*status);
  return env;
}

error::Result<EnvironmentProfile> WorkspaceStore::record_environment_scan(
    std::string_view id, const profile::ObservedEnvironment& observed) const {
  const std::string text = profile::observed_json(observed);
  {
    // The inner scope closes the statement and connection before environment_profile opens its
    // own.
    auto db = open_for(*this, id);
    if (!db) return error::fail(db.error());
    // A first scan creates the row with an empty declaration. A later one leaves declared_json and
    // confirmed_at alone but sets the status back to 'scanned', even if it was 'confirmed'.
    auto q = db->prepare(
        "INSERT INTO environment_profiles (project_id, declared_json, observed_json, scanned_at, status) "
        "VALUES (?1, '{}', ?2, ?3, 'scanned') "
        "ON CONFLICT(project_id) DO UPDATE SET observed_json = excluded.observed_json, "
        "scanned_at = excluded.scanned_at, status = 'scanned'");
    if (!q) return error::fail(sql(q.error()));
    auto bound = bind_all(q->bind_text(1, id), q->bind_text(2, text), q->bind_int(3, now_ms()));
    if (!bound) return error::fail(bound.error());
    if (auto done = q->execute(); !done) return error::fail(sql(done.error()));
  }
  return environment_profile(id);
}

error::Result<EnvironmentProfile> WorkspaceStore::set_declared_environment(std::string_view id,
                                                                           std::string_view declared) const {
  // Checked before the store is opened, so a bad declaration touches nothing. The parsed value is
  // discarded: the text is stored as sent, and any JSON that parses is accepted, whatever its
  // shape.
  if (!json::parse(declared)) {
    return error::fail(Error::with_text(Kind::InvalidRegistry, std::string(kDeclaredNotJson)));
  }
  {
    auto db = open_for(*this, id);
    if (!db) return error::fail(db.error());
    // Mirror image of the scan's upsert: observed_json and scanned_at keep their values, or stay
    // NULL in a new row, while the status becomes 'confirmed'. The status therefore reflects
    // whichever of the two writes came last.
    auto q = db->prepare(
        "INSERT INTO environment_profiles (project_id, declared_json, confirmed_at, status) "
        "VALUES (?1, ?2, ?3, 'confirmed') "
        "ON CONFLICT(project_id) DO UPDATE SET declared_json = excluded.declared_json, "
        "confirmed_at = excluded.confirmed_at, status = 'confirmed'");
    if (!q) return error::fail(sql(q.error()));
    auto bound = bind_all(q->bind_text(1, id), q->bind_text(2, declared), q->bind_int(3, now_ms()));
    if (!bound) return error::fail(bound.error());
    if (auto done = q->execute(); !done) return error::fail(sql(done.error()));
  }
  // Reading the row back gives the caller the earlier scan as well, which this method did not
  // receive.
  return environment_profile(id);
}

}  // namespace vorn::workspace
