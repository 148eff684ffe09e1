/*
 * Builds the input data of the benchmarks and the places it lives in: task file text, a project
 * tree filled with such files, git repositories made from a fast-import stream, and temporary
 * folders that remove themselves. The text comes from a small seeded generator that reads no clock
 * or random device, so one build repeats the same text for the same count and seed. The tree
 * generator reuses the text generator, and the history import runs through the common git helper.
 * Failures of git, parsing or the TempDir constructor end the process with a message; only
 * try_create hands the error back.
 */
#include "bench/gen.hpp"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/taskfile/parse.hpp"

namespace vorn::bench {

namespace {

// An xorshift generator. A state of zero would stay zero for good, so whoever creates it must give
// a nonzero start value.
struct Rng {
  std::uint64_t s;
  std::uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  // Gives 0 to n - 1; n must not be zero, as it is a divisor.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
};

// The order matters: tags are drawn from the first four entries, which are therefore plain ASCII
// words.
constexpr std::array<std::string_view, 12> kWords = {
    "fix", "login", "flow", "review", "the", "parser", "release", "notes",
    "写", "文档", "update", "dependencies"};

// Writes the number in base 36, lowest digit first. The offset of 36^4 forces five digits, so ids
// are six characters long and distinct for i below 58,786,560: 0 gives t00001 and 1 gives t10001.
std::string id_for(std::size_t i) {
  static constexpr char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string id = "t";
  std::size_t v = i + 36 * 36 * 36 * 36;
  while (v) {
    id.push_back(digits[v % 36]);
    v /= 36;
  }
  while (id.size() < 6) id.push_back('0');
  return id;
}

}  // namespace

std::vector<std::size_t> open_boxes(std::string_view text, std::size_t most) {
  std::vector<std::size_t> boxes;
  for (std::size_t at = text.find("- [ ] "); at != std::string_view::npos && boxes.size() < most;
       at = text.find("- [ ] ", at + 1)) {
    // Points at the blank between the brackets, so a caller can tick the box by overwriting one
    // byte without shifting the other offsets.
    boxes.push_back(at + 3);
  }
  return boxes;
}

std::string generate_task_file(std::size_t tasks, std::uint64_t seed) {
  // Setting the lowest bit keeps the state from being zero; it also makes seeds 1000 and 1001
  // produce the same text.
  Rng rng{seed | 1};
  std::string out;
  out.reserve(tasks * 96 + 256);
  out +=
      "---\nvorn-spec: 1\ncolumns:\n  - id: todo\n    name: Todo\n  - id: doing\n    name: Doing\n"
      "  - id: done\n    name: Done\n    type: done\ncompletion-policy: normal\n---\n\n# Board\n\n";
  static constexpr std::array<std::string_view, 3> kColumns = {"Todo", "Doing", "Done"};
  // Rounded up so that three columns hold every task: 10,000 tasks give 3334, 3334 and 3332. With
  // very few tasks the later columns, headings included, are left out.
  const std::size_t per_column = tasks / kColumns.size() + 1;
  std::size_t made = 0;
  for (std::size_t c = 0; c < kColumns.size() && made < tasks; ++c) {
    fmt::format_to(std::back_inserter(out), "## {}\n\n", kColumns[c]);
    std::size_t level = 0;
    for (std::size_t k = 0; k < per_column && made < tasks; ++k, ++made) {
      // Random walk over nesting levels 0..3.
      const std::size_t r = rng.below(10);
      // At level 3 a draw of 0 to 2 fails the first test and falls into the second, so 0 to 5 all
      // step down there.
      if (r < 3 && level < 3) ++level;
      else if (r < 6 && level > 0) --level;
      out.append(level * 2, ' ');
      // In the Done column the short circuit skips the draw. Adding, removing or reordering draws
      // changes all the text that follows.
      out += (c == 2 || rng.below(7) == 0) ? "- [x] " : "- [ ] ";
      const std::size_t words = 2 + rng.below(6);
      for (std::size_t w = 0; w < words; ++w) {
        if (w) out += ' ';
        out += kWords[rng.below(kWords.size())];
      }
      if (rng.below(3) == 0) fmt::format_to(std::back_inserter(out), " #{}", kWords[rng.below(4)]);
      if (rng.below(4) == 0) out += " @li";
      // Days stop at 28 so that the date exists in every month.
      if (rng.below(3) == 0)
        fmt::format_to(std::back_inserter(out), " 📅2026-{:02}-{:02}", 1 + rng.below(12),
                       1 + rng.below(28));
      if (rng.below(4) == 0) fmt::format_to(std::back_inserter(out), " !{}", 1 + rng.below(4));
      if (rng.below(6) == 0) fmt::format_to(std::back_inserter(out), " ◐{}", 1 + rng.below(99));
      // Any task of the file can be named, including one written further down or the task itself.
      if (rng.below(8) == 0) fmt::format_to(std::back_inserter(out), " ⛔{}", id_for(rng.below(tasks)));
      if (rng.below(10) == 0) out += " see:design";
      const std::string id = id_for(made);
      fmt::format_to(std::back_inserter(out), " <!--t:{}-->\n", id);
      // The note carries the id of the task just written, and its indentation follows that task's
      // level.
      if (rng.below(5) == 0)
        fmt::format_to(std::back_inserter(out), "{}      ↳ note about {} <!--n:{}-->\n",
                       std::string(level * 2, ' '), kWords[rng.below(kWords.size())], id);
    }
    out += '\n';
  }
  return out;
}

namespace {

void write_file(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

}  // namespace

// Writes 99 folders of 100 files each, plus the ignore file. Only folders 0, 5, up to 95 can hold
// a task file, so sources may be 0 to 20; any other number aborts at the end, after the tree is
// written.
void generate_project_tree(const std::filesystem::path& root, int sources,
                           std::size_t tasks_per_source) {
  constexpr int folders = 99;
  constexpr int files_per_folder = 100;
  write_file(root / ".gitignore", "*.log\n");
  int made = 0;
  for (int f = 0; f < folders; ++f) {
    const std::filesystem::path dir = root / fmt::format("d{:02}", f);
    int start = 0;
    if (f % 5 == 0 && made < sources) {
      write_file(dir / "VORN.md", generate_task_file(tasks_per_source, 1000 + static_cast<std::uint64_t>(f)));
      ++made;
      // The task file takes the place of file 0, which keeps the folder at 100 files.
      start = 1;
    }
    for (int i = start; i < files_per_folder; ++i) {
      if (i % 10 == 0) {
        write_file(dir / fmt::format("note-{:03}.md", i),
                   i % 20 == 0 ? "---\ntitle: a note\ntags: [x, y]\n---\n# Note\n\n- item\n"
                               : "# Plain\n\ntext\n");
      } else {
        write_file(dir / fmt::format("src-{:03}.cpp", i), "int main() { return 0; }\n");
      }
    }
  }
  if (made != sources) std::abort();
}

process::Output git(const std::filesystem::path& dir, std::vector<std::string> args,
                    std::optional<std::string> input) {
  args.insert(args.begin(), "git");
  process::Options options;
  options.cwd = dir;
  options.input = std::move(input);
  // Keeps the user's and the machine's git settings out, so results do not depend on them.
  options.env_set = {{"GIT_CONFIG_GLOBAL", "/dev/null"}, {"GIT_CONFIG_NOSYSTEM", "1"}};
  auto out = process::run(args, options);
  // Covers both a process that could not be run, where out holds an error, and a git that ran but
  // returned a failure status.
  if (!out || !out->status.success()) {
    fmt::print(stderr, "git {} failed: {}\n", fmt::join(args, " "), out ? out->err : out.error().message());
    std::abort();
  }
  return std::move(*out);
}

// The stream must create refs/heads/main. HEAD is pointed there explicitly because the default
// branch of init can differ, and the final reset is needed because fast-import fills neither the
// index nor the working tree.
void import_history(const std::filesystem::path& dir, std::string stream) {
  git(dir, {"init", "-q"});
  git(dir, {"fast-import", "--quiet"}, std::move(stream));
  git(dir, {"symbolic-ref", "HEAD", "refs/heads/main"});
  git(dir, {"reset", "-q", "--hard"});
}

namespace {

// A new folder named vorn-bench-XXXXXX in the system temporary folder, or why
// it could not be made.
std::expected<std::filesystem::path, std::string> make_temp_dir() {
  std::error_code ec;
  const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) return std::unexpected(fmt::format("no temporary folder: {}", ec.message()));
  std::string tmpl = (base / "vorn-bench-XXXXXX").string();
  // mkdtemp replaces the X characters in place, hence the writable string.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return std::unexpected(fmt::format("cannot create a folder in {}: {}", base.string(), std::strerror(errno)));
  }
  // Resolves symbolic links in the temporary path; if that fails, the folder already exists, so
  // its unresolved name is returned.
  std::filesystem::path made = std::filesystem::canonical(tmpl, ec);
  if (ec) return std::filesystem::path(tmpl);
  return made;
}

}  // namespace

TempDir::TempDir() {
  auto made = make_temp_dir();
  if (!made) {
    fmt::print(stderr, "{}\n", made.error());
    std::abort();
  }
  path_ = std::move(*made);
}

TempDir::~TempDir() {
  // An empty path marks a moved-from object, which no longer owns a folder.
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// The exchange empties the source explicitly, since a plain move leaves its path unspecified and
// both destructors might remove the folder.
TempDir::TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

std::expected<TempDir, std::string> TempDir::try_create() {
  auto made = make_temp_dir();
  if (!made) return std::unexpected(std::move(made.error()));
  return TempDir(std::move(*made));
}

model::Document parse_or_abort(std::string text) {
  auto doc = parse::parse_inner(std::move(text));
  if (!doc) {
    fmt::print(stderr, "{}\n", doc.error().display());
    std::abort();
  }
  return std::move(*doc);
}

// A string argument selects the overload that parses text, so a file name must be passed as a
// path.
model::Document parse_or_abort(const std::filesystem::path& file) {
  auto doc = parse::parse_file(file);
  if (!doc) {
    fmt::print(stderr, "{}\n", doc.error().display());
    std::abort();
  }
  return std::move(*doc);
}

}  // namespace vorn::bench
