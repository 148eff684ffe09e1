// A plain JSON writer of the project snapshot, written for clarity rather than
// speed: the oracle the snapshot encoder's bytes are checked against.
#pragma once

#include <string>

#include "core/board/project.hpp"
#include "platform/json.hpp"

namespace vorn::project {

// {"id":..,"name":..,"done":..,"source_path":..}
void write_json(json::Writer& writer, const ProjectColumn& column);
// Every key of a board task, then "source_path".
void write_json(json::Writer& writer, const ProjectTask& task);
// Keys project_path, revision, completion_policy, columns, tasks, today
// (overdue, today, upcoming, next), sources, selected_source (null when
// absent), warnings.
void write_json(json::Writer& writer, const ProjectSnapshot& snapshot);
std::string to_json(const ProjectSnapshot& snapshot);

}  // namespace vorn::project
