/*
 * Walks a project snapshot and writes it key by key through json::Writer; the order of the calls
 * is the order of the keys in the expected text. Columns and tasks write the fields of their
 * desktop base first and add source_path inside the same object. Tasks in the main list and in the
 * groups of today share one overload, so they look alike.
 */
#include "tests/support/project_json.hpp"

#include <string_view>
#include <vector>

#include "core/board/board.hpp"

namespace vorn::project {

namespace {

// An empty list still writes its key, with [] as the value.
void task_array(json::Writer& writer, std::string_view key, const std::vector<ProjectTask>& tasks) {
  writer.key(key).begin_array();
  for (const ProjectTask& task : tasks) write_json(writer, task);
  writer.end_array();
}

}  // namespace

void write_json(json::Writer& writer, const ProjectColumn& column) {
  writer.begin_object();
  // The braces are opened and closed here, not left to the base, so that source_path can follow
  // the base's fields.
  desktop::write_json_fields(writer, static_cast<const desktop::DesktopColumn&>(column));
  writer.field("source_path", column.source_path);
  writer.end_object();
}

void write_json(json::Writer& writer, const ProjectTask& task) {
  writer.begin_object();
  desktop::write_json_fields(writer, static_cast<const desktop::DesktopTask&>(task));
  writer.field("source_path", task.source_path);
  writer.end_object();
}

void write_json(json::Writer& writer, const ProjectSnapshot& snapshot) {
  writer.begin_object();
  writer.field("project_path", snapshot.project_path);
  writer.field("revision", snapshot.revision);
  writer.field("completion_policy", desktop::completion_policy_name(snapshot.completion_policy));
  writer.key("columns").begin_array();
  for (const ProjectColumn& column : snapshot.columns) write_json(writer, column);
  writer.end_array();
  task_array(writer, "tasks", snapshot.tasks);
  // The outer "today" is an object and the inner one an array: with no tasks it reads
  // {"overdue":[],"today":[],"upcoming":[],"next":[]}.
  writer.key("today").begin_object();
  task_array(writer, "overdue", snapshot.today.overdue);
  task_array(writer, "today", snapshot.today.today);
  task_array(writer, "upcoming", snapshot.today.upcoming);
  task_array(writer, "next", snapshot.today.next);
  writer.end_object();
  writer.key("sources").begin_array();
  for (const TaskSource& source : snapshot.sources) write_json(writer, source);
  writer.end_array();
  writer.key("selected_source");
  // The key is already written, so both branches must supply a value.
  if (snapshot.selected_source) {
    writer.string(*snapshot.selected_source);
  } else {
    writer.null();
  }
  writer.key("warnings").begin_array();
  for (const std::string& warning : snapshot.warnings) writer.string(warning);
  writer.end_array();
  writer.end_object();
}

std::string to_json(const ProjectSnapshot& snapshot) {
  std::string out;
  json::Writer writer(out);
  write_json(writer, snapshot);
  return out;
}

}  // namespace vorn::project
