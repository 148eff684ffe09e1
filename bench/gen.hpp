// Synthetic task files for benchmarks: columns, nested tasks, notes and every
// kind of metadata token, generated deterministically from a seed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace vorn::bench {

std::string generate_task_file(std::size_t tasks, std::uint64_t seed = 42);

// Writes a project tree under `root`: 99 folders of 100 files (with the root,
// 10,000 walk items), a task file of `tasks_per_source` tasks in every fifth
// folder until `sources` are made, a tenth of the other files Markdown notes
// (half with a frontmatter), the rest source files, and a ".gitignore".
void generate_project_tree(const std::filesystem::path& root, int sources = 20,
                           std::size_t tasks_per_source = 500);

}  // namespace vorn::bench
