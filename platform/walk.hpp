// Our directory walker. It honours ignore files the way git reads .gitignore
// (same pattern syntax, same matching, same pruning of ignored folders), also
// outside a repository, and never follows symbolic links.
//
// Rules come from four kinds of files, checked in this order; the first file
// with a line that matches a path (an ignoring line or a "!" line) decides:
//   1. `.ignore` files: the nearest folder's file first, up to the file system
//      root (repository boundaries do not matter for them);
//   2. `.gitignore` files: nearest first, up to the top folder of the
//      repository the folder belongs to; outside any repository up to the file
//      system root;
//   3. the repository's `info/exclude` (in the common git folder);
//   4. the user's global excludes file (`core.excludesFile` from the git
//      configuration, else $XDG_CONFIG_HOME/git/ignore or ~/.config/git/ignore).
// Within one file the last matching line wins. An ignored folder is never
// entered, so nothing below it can be included again.
//
// A folder holding a `.git` folder or a `.git` file ("gitdir: ...") is the top
// of a repository. A repository found inside the walk starts its own scope: the
// `.gitignore` files above it and the outer repository's exclude file no longer
// apply below it, as git does. Anchored patterns of the exclude and global files
// are relative to the repository's top folder; outside a repository the global
// file's patterns are relative to the walk's root.
//
// The root itself is always reported first (depth 0). When the root lies in a
// folder that the applicable rules ignore (or is ignored itself), nothing below
// it is reported, as git lists nothing there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::walk {

// The type of an entry as found, without following symbolic links.
enum class FileType : std::uint8_t { Regular, Directory, Symlink, Other };

// One entry reported by the walk. The views are valid only during the call
// that receives them.
struct Entry {
  std::string_view path;      // the root as given, joined with `relative` by "/"
  std::string_view relative;  // components below the root joined by "/"; empty for the root
  std::string_view name;      // the last component
  std::size_t depth = 0;      // 0 for the root, 1 for its children, ...
  FileType type = FileType::Other;
};

// A problem met on the way (an unreadable folder or ignore file, for
// instance). The walk goes on after it unless the visitor asks to stop.
struct Error {
  std::string path;      // the path that failed
  std::string relative;  // below the root; empty for the root and for files outside the walk
  std::size_t depth = 0;
  int code = 0;          // errno value
  std::string message;   // complete display text, e.g. "cannot read folder a/b: Permission denied"
};

enum class Action : std::uint8_t {
  Continue,      // go on (and enter the folder just reported)
  SkipChildren,  // go on, but do not enter the folder just reported
  Stop,          // end the walk now
};

struct Options {
  // Which rule files are read.
  bool read_ignore_files = true;        // `.ignore`
  bool read_gitignore_files = true;     // `.gitignore`
  bool read_repository_exclude = true;  // info/exclude of the repository
  bool read_global_excludes = true;     // the user's global excludes file
  // The `.ignore` and `.gitignore` files of the folders above the root apply too.
  bool parent_ignore_files = true;
  // `.gitignore`, exclude and global rules apply only inside a repository.
  bool git_rules_need_repository = false;
  // Entries whose name begins with "." are skipped with everything below them.
  // The root itself is never skipped.
  bool skip_hidden = true;
  // Symbolic links are reported as `FileType::Symlink` entries; when false they
  // are skipped. They are never followed either way.
  bool yield_symlinks = true;
  // Entries deeper than this are not reported (0: the root only).
  std::size_t max_depth = std::numeric_limits<std::size_t>::max();
  // Siblings come in byte order of their names (so paths come in component
  // order); otherwise in the order the file system lists them.
  bool sorted = false;
  // Called for every entry below the root before the ignore rules; returning
  // true drops the entry: it is neither reported nor entered nor counted.
  std::function<bool(std::string_view name, FileType type)> prune;
};

struct Stats {
  std::uint64_t visited = 0;  // entries reported, the root included
  std::uint64_t errors = 0;   // errors reported
  std::uint64_t ignored = 0;  // entries left out by ignore rules (folders count once)
  bool stopped = false;       // a visitor returned Action::Stop
};

using EntryVisitor = std::function<Action(const Entry&)>;
using ErrorVisitor = std::function<Action(const Error&)>;

// Walks `root` depth first, folders reported before their contents. The root
// is opened following a symbolic link; nothing below it is. Never throws
// (unless a visitor does); errors go to `on_error` (may be empty).
Stats walk(const std::string& root, const Options& options, const EntryVisitor& on_entry,
           const ErrorVisitor& on_error = {});

// The compiled lines of one ignore file.
class IgnoreRules {
 public:
  enum class Match : std::uint8_t { None, Ignore, Include };

  IgnoreRules() = default;
  // Reads ignore-file text: a UTF-8 byte-order mark at the start is skipped,
  // lines end at LF (a CR before it is dropped), blank lines and "#" lines are
  // skipped, unescaped trailing spaces are trimmed.
  static IgnoreRules parse(std::string_view text);

  // `path` is relative to the ignore file's folder, components joined by "/".
  // The last matching line decides; None when no line matches.
  Match match(std::string_view path, bool is_dir) const;
  // Same, with the last component of `path` already split off.
  Match match(std::string_view path, std::string_view basename, bool is_dir) const;

  std::size_t size() const { return patterns_.size(); }
  bool empty() const { return patterns_.empty(); }

 private:
  struct Pattern {
    std::uint32_t offset = 0;   // into text_
    std::uint32_t length = 0;
    std::uint32_t literal = 0;  // length of the leading part without wildcards
    std::uint8_t flags = 0;
  };
  bool matches(const Pattern& pattern, std::string_view path, std::string_view basename) const;

  std::string text_;
  std::vector<Pattern> patterns_;
};

// Glob matching as git does for paths: "*" and "?" never match "/", "[...]"
// classes (ranges, "!" or "^" negation, [:alpha:] and the like), "\" escapes,
// and "**" as a whole component ("**/", "/**/", trailing "/**") crossing
// folders; any other "**" acts like "*". The pattern ends at a NUL byte.
bool glob_match(std::string_view pattern, std::string_view text);

// The global excludes file git would use: the last `core.excludesFile` of the
// system, XDG and ~/.gitconfig configuration files ("~" expanded), else
// $XDG_CONFIG_HOME/git/ignore or $HOME/.config/git/ignore. Empty optional when
// there is none (for instance core.excludesFile set to an empty value).
std::optional<std::string> global_excludes_path();

// The last `core.excludesFile` value (not yet expanded) assigned in one git
// configuration text, if any. A syntax error ends the reading of the text
// there: assignments before it still count.
std::optional<std::string> config_excludes_file(std::string_view config_text);

}  // namespace vorn::walk
