// Synthetic task files for benchmarks: columns, nested tasks, notes and every
// kind of metadata token, generated deterministically from a seed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.hpp"

namespace vorn::bench {

std::string generate_task_file(std::size_t tasks, std::uint64_t seed = 42);

// Writes a project tree under `root`: 99 folders of 100 files (with the root,
// 10,000 walk items), a task file of `tasks_per_source` tasks in every fifth
// folder until `sources` are made, a tenth of the other files Markdown notes
// (half with a frontmatter), the rest source files, and a ".gitignore".
void generate_project_tree(const std::filesystem::path& root, int sources = 20,
                           std::size_t tasks_per_source = 500);

// Runs git in `dir` with no global or system configuration; aborts the
// benchmark with git's message when it fails.
process::Output git(const std::filesystem::path& dir, std::vector<std::string> args,
                    std::optional<std::string> input = std::nullopt);

// Makes `dir` a repository whose branch main holds the history of a
// fast-import `stream`, checked out.
void import_history(const std::filesystem::path& dir, std::string stream);

}  // namespace vorn::bench
