/*
 * Walks a folder tree depth first and hands each entry that the ignore rules leave in to a
 * visitor. `walk` runs one `Walker`, which resolves the root, gathers the rules that apply from
 * outside it and then works through a stack of frames, one per folder being read. A frame starts
 * from its parent's rules and puts those of its own folder in front, so the nearest file decides
 * first. `abs_` and `path_` hold the path of the current entry and are cut back to a frame's
 * lengths before the next child is appended. Patterns are judged by `IgnoreRules` through `Glob`,
 * and `ConfigReader` finds git's global excludes file. A false result from the walker's own steps
 * means that a visitor asked to stop, not that a folder failed.
 */
#include "platform/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/fd.hpp"
#include "base/fsio.hpp"

namespace vorn::walk {
namespace {

// ---------------------------------------------------------------------------
// Glob matching

enum : int { kMatch = 0, kNoMatch = 1, kAbortAll = -1, kAbortToStarStar = -2 };

// "]" is left out because it has a meaning only after an opening "[", where the matcher handles it
// itself.
bool is_glob_special(unsigned char c) { return c == '*' || c == '?' || c == '[' || c == '\\'; }

// Plain ASCII ranges, so the locale has no influence and bytes from 0x80 up belong to no class.
// "space" covers blank, tab, LF and CR here, not vertical tab or form feed.
bool in_class(std::string_view name, unsigned char c) {
  const bool upper = c >= 'A' && c <= 'Z';
  const bool lower = c >= 'a' && c <= 'z';
  const bool digit = c >= '0' && c <= '9';
  const bool alpha = upper || lower;
  const bool print = c >= 0x20 && c <= 0x7e;
  const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r';
  if (name == "alnum") return alpha || digit;
  if (name == "alpha") return alpha;
  if (name == "blank") return c == ' ' || c == '\t';
  if (name == "cntrl") return c < 0x20 || c == 0x7f;
  if (name == "digit") return digit;
  if (name == "graph") return print && !space;
  if (name == "lower") return lower;
  if (name == "print") return print;
  if (name == "punct") return print && !space && !alpha && !digit;
  if (name == "space") return space;
  if (name == "upper") return upper;
  if (name == "xdigit") return digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  return false;
}

// `in_class` answers false both for a byte outside a class and for a name it does not know; this
// tells the two apart, since an unknown name ends the whole match. Both lists must name the same
// classes.
bool known_class(std::string_view name) {
  static constexpr std::string_view kNames[] = {"alnum", "alpha", "blank", "cntrl", "digit", "graph",
                                                "lower", "print", "punct", "space", "upper", "xdigit"};
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

// The matcher works on indices; a byte past the end reads as 0, which no
// pattern (cut at NUL) or path contains.
class Glob {
 public:
  // Keeps views only: pattern and text must outlive the object.
  Glob(std::string_view pattern, std::string_view text) : p_(pattern), t_(text) {}
  bool run() const { return match(0, 0) == kMatch; }

 private:
  unsigned char pat(std::size_t i) const { return i < p_.size() ? static_cast<unsigned char>(p_[i]) : 0; }
  unsigned char txt(std::size_t i) const { return i < t_.size() ? static_cast<unsigned char>(t_[i]) : 0; }

  // Matches the pattern from `p` against the text from `t`, calling itself for what follows a
  // star. kNoMatch lets an enclosing star try a later start; kAbortAll says no later start can
  // help; kAbortToStarStar says a single star ran into a "/", so only an enclosing "**" may go on.
  // A `continue` in the switch reaches the loop's step and moves both indices by one.
  int match(std::size_t p, std::size_t t) const {
    for (; p < p_.size(); ++t, ++p) {
      unsigned char p_ch = pat(p);
      // The text is used up but the pattern wants a byte. A later start would leave even less
      // text, so every enclosing star gives up too. A star is let through because it can match
      // nothing, as in "a*" against "a".
      if (t >= t_.size() && p_ch != '*') return kAbortAll;
      const unsigned char t_ch = txt(t);
      switch (p_ch) {
        case '\\':
          // The next pattern byte is literal; a lone trailing backslash matches nothing.
          ++p;
          // `p` now stands on the escaped byte, so the loop's step moves past both pattern bytes.
          if (p >= p_.size() || t_ch != pat(p)) return kNoMatch;
          continue;
        case '?':
          if (t_ch == '/') return kNoMatch;
          continue;
        case '*': {
          bool match_slash = false;
          const std::size_t first_star = p;
          ++p;
          if (pat(p) == '*') {
            while (pat(++p) == '*') {
            }
            // Two or more stars cross "/" only when they fill a whole component. In "x**y" neither
            // side is a boundary, `match_slash` stays false and the run acts as a single star.
            const bool after_boundary = first_star == 0 || pat(first_star - 1) == '/';
            const bool before_boundary =
                p >= p_.size() || pat(p) == '/' || (pat(p) == '\\' && pat(p + 1) == '/');
            if (after_boundary && before_boundary) {
              // "**/" may match no folder at all: try the rest right here.
              if (pat(p) == '/' && match(p + 1, t) == kMatch) return kMatch;
              match_slash = true;
            }
          }
          if (p >= p_.size()) {
            // A trailing "**" takes everything, a trailing "*" the rest of one component.
            if (!match_slash && t_.find('/', t) != std::string_view::npos) return kNoMatch;
            return kMatch;
          }
          if (!match_slash && pat(p) == '/') {
            // "*/": the star takes the rest of this component.
            const std::size_t slash = t_.find('/', t);
            // A single star cannot pass a "/", so the next one is the only place where the pattern
            // can go on and no other start needs trying.
            if (slash == std::string_view::npos) return kNoMatch;
            t = slash;
            break;  // the loop steps over both slashes
          }
          for (;;) {
            if (t >= t_.size()) break;
            if (!is_glob_special(pat(p))) {
              // A literal follows the star: skip ahead to its next occurrence.
              const unsigned char want = pat(p);
              while (t < t_.size() && (match_slash || txt(t) != '/') && txt(t) != want) ++t;
              // Either the text ended or a single star stopped at a "/" before finding the
              // literal.
              if (t >= t_.size() || txt(t) != want) return kNoMatch;
            }
            const int matched = match(p, t);
            if (matched != kNoMatch) {
              // A single star hands on a match or either abort. A "**" ignores kAbortToStarStar,
              // because it can step over the slash that stopped the inner star.
              if (!match_slash || matched != kAbortToStarStar) return matched;
            } else if (!match_slash && txt(t) == '/') {
              // The star would have to take this "/" to continue, which is left to an enclosing
              // "**".
              return kAbortToStarStar;
            }
            ++t;
          }
          // Every start up to the end of the text failed.
          return kAbortAll;
        }
        case '[': {
          ++p;
          p_ch = pat(p);
          // "^" and "!" both negate a set.
          if (p_ch == '^') p_ch = '!';
          const bool negated = p_ch == '!';
          if (negated) p_ch = pat(++p);
          unsigned char prev_ch = 0;
          bool matched = false;
          // The body runs before the test for "]", so a "]" directly after "[" or "[!" is an
          // ordinary member: "[]a]" matches "]" or "a".
          do {
            // The pattern ended inside the brackets; an unclosed set makes the whole pattern match
            // nothing.
            if (p_ch == 0) return kAbortAll;
            if (p_ch == '\\') {
              p_ch = pat(++p);
              if (p_ch == 0) return kAbortAll;
              if (t_ch == p_ch) matched = true;
            } else if (p_ch == '-' && prev_ch != 0 && pat(p + 1) != 0 && pat(p + 1) != ']') {
              // A "-" makes a range only between two members. At the start, before the closing "]"
              // or right after a range or class, it falls through to the plain comparison and
              // stands for itself.
              p_ch = pat(++p);
              if (p_ch == '\\') {
                p_ch = pat(++p);
                if (p_ch == 0) return kAbortAll;
              }
              // Both ends are included; a reversed range such as "[z-a]" matches nothing.
              if (t_ch <= p_ch && t_ch >= prev_ch) matched = true;
              p_ch = 0;  // a range is never the start of another range
            } else if (p_ch == '[' && pat(p + 1) == ':') {
              // `s` is the first byte of the class name and `q` runs on to the next "]".
              const std::size_t s = p + 2;
              std::size_t q = s;
              while (pat(q) != 0 && pat(q) != ']') ++q;
              if (pat(q) == 0) return kAbortAll;
              if (q == s || pat(q - 1) != ':') {
                // No ":]": the "[" is an ordinary member.
                p = s - 2;
                p_ch = '[';
                if (t_ch == p_ch) matched = true;
                // Jumps to the loop condition, which records "[" as the previous member and steps
                // to the ":" as another ordinary one.
                continue;
              }
              // In "[[:digit:]]" `q - s` is 6, the name and its colon, so taking off one leaves
              // "digit".
              const std::string_view name = p_.substr(s, q - s - 1);
              if (!known_class(name)) return kAbortAll;
              if (in_class(name, t_ch)) matched = true;
              p = q;
              // Zero as the previous member keeps a following "-" from starting a range at the
              // class.
              p_ch = 0;
            } else if (t_ch == p_ch) {
              matched = true;
            }
          } while (prev_ch = p_ch, (p_ch = pat(++p)) != ']');
          // A "/" is refused even when a negated set such as "[!a]" would accept it, so a set
          // stays within one component.
          if (matched == negated || t_ch == '/') return kNoMatch;
          continue;
        }
        default:
          if (t_ch != p_ch) return kNoMatch;
          continue;
      }
    }
    // The pattern is used up. Text left over is a plain kNoMatch, because an enclosing star may
    // still take more of it.
    return t >= t_.size() ? kMatch : kNoMatch;
  }

  std::string_view p_;
  std::string_view t_;
};

// ---------------------------------------------------------------------------
// Ignore-file lines

constexpr std::uint8_t kNegative = 1;
// The line ended in "/". The slash is cut off before storing, so this flag is the one trace of it.
constexpr std::uint8_t kMustBeDir = 2;
constexpr std::uint8_t kNoDir = 4;     // no "/" in the pattern: matched against the basename
constexpr std::uint8_t kEndsWith = 8;  // "*literal"

std::size_t literal_length(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (is_glob_special(static_cast<unsigned char>(s[i]))) return i;
  }
  return s.size();
}

// Drops unescaped trailing spaces; "\ " keeps its space.
std::string_view trim_trailing_spaces(std::string_view line) {
  // Start of the current run of spaces, reset by any other byte, so at the end it marks a trailing
  // run only. For "a b" with two spaces behind it, it ends at 3 and "a b" remains.
  std::size_t last_space = std::string_view::npos;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == ' ') {
      if (last_space == std::string_view::npos) last_space = i;
      continue;
    }
    if (c == '\\') {
      // Steps over the escaped byte, so an escaped space cannot begin a run. A lone backslash at
      // the end returns the line as it is.
      ++i;
      if (i >= line.size()) return line;
    }
    last_space = std::string_view::npos;
  }
  return last_space == std::string_view::npos ? line : line.substr(0, last_space);
}

// `Glob` reads a zero byte as the end of the pattern, so a pattern must not carry one inside.
std::string_view cut_at_nul(std::string_view s) {
  const std::size_t nul = s.find('\0');
  return nul == std::string_view::npos ? s : s.substr(0, nul);
}

// ---------------------------------------------------------------------------
// git configuration

bool is_space(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_key_char(int c) { return is_alpha(c) || (c >= '0' && c <= '9') || c == '-'; }
// ASCII only, so that keys and section names compare the same under every locale.
char lower(int c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c); }

// Reads a configuration text the way git does: CR LF counts as LF, the end of
// the text ends the last line.
class ConfigReader {
 public:
  // Skips a UTF-8 byte order mark, which would otherwise count as a broken first line. The text is
  // not copied and must outlive the reader.
  explicit ConfigReader(std::string_view text) : s_(text) {
    if (s_.starts_with("\xEF\xBB\xBF")) s_.remove_prefix(3);
  }

  // Reads every section and keeps the last core.excludesfile value. A syntax error ends the scan
  // but not the result: what was found before it is still returned.
  std::optional<std::string> excludes_file() {
    std::optional<std::string> result;
    bool comment = false;
    for (;;) {
      const int c = next();
      if (c == '\n') {
        // `next` gives a newline at the end of the text too; `eof_` tells that one from a real
        // line end.
        if (eof_) return result;
        comment = false;
        continue;
      }
      if (comment || is_space(c)) continue;
      if (c == '#' || c == ';') {
        comment = true;
        continue;
      }
      if (c == '[') {
        // A malformed header leaves no way to tell which section the following keys belong to.
        if (!section_header()) return result;
        continue;
      }
      if (!is_alpha(c)) return result;
      std::string key(1, lower(c));
      int d = next();
      while (!eof_ && is_key_char(d)) {
        key.push_back(lower(d));
        d = next();
      }
      while (d == ' ' || d == '\t') d = next();
      // Section and key were lowered while reading, so "[CORE]" with "excludesFile" counts as
      // well.
      const bool excludes = in_core_ && key == "excludesfile";
      if (d == '\n') {
        // A key without "=" is a boolean true; as a path it is an error.
        if (excludes) return result;
        continue;
      }
      if (d != '=') return result;
      std::optional<std::string> value = parse_value();
      if (!value) return result;
      // A later setting replaces an earlier one, even with an empty value.
      if (excludes) result = std::move(*value);
    }
  }

 private:
  // Past the end each call sets `eof_` and returns a newline again, so callers can end their line
  // normally and the outer loop still sees the end. A CR without an LF behind it comes back as
  // itself.
  int next() {
    if (pos_ >= s_.size()) {
      eof_ = true;
      return '\n';
    }
    int c = static_cast<unsigned char>(s_[pos_++]);
    if (c == '\r' && pos_ < s_.size() && s_[pos_] == '\n') c = static_cast<unsigned char>(s_[pos_++]);
    return c;
  }

  // Runs after "[" has been read, up to and including "]". `in_core_` changes only when the header
  // is complete.
  bool section_header() {
    std::string name;
    bool subsection = false;
    for (;;) {
      int c = next();
      if (eof_) return false;
      if (c == ']') break;
      if (is_space(c)) {
        // [section "subsection"]
        do {
          // A header has to fit on one line; at the end of the text this test ends the loop as
          // well.
          if (c == '\n') return false;
          c = next();
        } while (is_space(c));
        if (c != '"') return false;
        for (;;) {
          c = next();
          if (c == '\n') return false;
          if (c == '"') break;
          if (c == '\\') {
            // Skips the escaped byte, so an escaped quote does not close the subsection name.
            c = next();
            if (c == '\n') return false;
          }
        }
        if (next() != ']') return false;
        subsection = true;
        break;
      }
      if (!is_key_char(c) && c != '.') return false;
      name.push_back(lower(c));
    }
    // A subsection of core is a different section, so its keys must not count.
    in_core_ = name == "core" && !subsection;
    return true;
  }

  // Reads the value after "=" up to the line end. nullopt means a syntax error: a quote left open
  // at a line end or an unknown escape.
  std::optional<std::string> parse_value() {
    std::string value;
    bool quote = false;
    bool comment = false;
    // Unquoted whitespace seen since the last stored byte. It is held back until another byte
    // follows, so whitespace at the end or before a comment drops out.
    std::size_t spaces = 0;
    for (;;) {
      int c = next();
      if (c == '\n') {
        if (quote) return std::nullopt;
        return value;
      }
      if (comment) continue;
      if (is_space(c) && !quote) {
        // Whitespace before the value is not counted at all.
        if (!value.empty()) ++spaces;
        continue;
      }
      if (!quote && (c == ';' || c == '#')) {
        comment = true;
        continue;
      }
      // Inner whitespace is written as blanks, one for each byte, so an unquoted tab becomes a
      // blank.
      value.append(spaces, ' ');
      spaces = 0;
      if (c == '\\') {
        c = next();
        switch (c) {
          case '\n':
            // A backslash before a line end joins the next line to the value. At the end of the
            // text there is no next line, so the value ends here, unless a quote is still open.
            if (eof_) return quote ? std::nullopt : std::optional<std::string>(value);
            continue;
          case 't': c = '\t'; break;
          case 'b': c = '\b'; break;
          case 'n': c = '\n'; break;
          case '\\':
          case '"': break;
          default: return std::nullopt;
        }
        value.push_back(static_cast<char>(c));
        continue;
      }
      if (c == '"') {
        // Quotes can open and close anywhere in a value and are not stored: a quoted "a b"
        // followed by c gives "a bc".
        quote = !quote;
        continue;
      }
      value.push_back(static_cast<char>(c));
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  bool eof_ = false;
  // Whether the last complete header was plain "[core]"; false before the first header.
  bool in_core_ = false;
};

// Keeps "not set" apart from "set but empty", which `global_excludes_path` treats differently.
std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Unset and empty count as false, as do "0", "false", "no" and "off" in any case; every other text
// is true.
bool env_true(const char* name) {
  const std::optional<std::string> v = env(name);
  if (!v || v->empty()) return false;
  std::string s;
  for (char c : *v) s.push_back(lower(static_cast<unsigned char>(c)));
  return s != "0" && s != "false" && s != "no" && s != "off";
}

// "~/x" and "~user/x" as git expands them; nullopt when that is impossible.
std::optional<std::string> expand_user(const std::string& path) {
  if (!path.starts_with('~')) return path;
  // Without a slash the user name runs to the end, and a bare "~" becomes the home folder alone.
  // For "~bob/x" the slash is at 4 and the name is the 3 bytes after "~".
  const std::size_t slash = std::min(path.find('/'), path.size());
  const std::string user = path.substr(1, slash - 1);
  std::string home;
  if (user.empty()) {
    const std::optional<std::string> h = env("HOME");
    if (!h) return std::nullopt;
    home = *h;
  } else {
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    // getpwnam_r returns 0 for an unknown user too and then leaves `found` null, so both have to
    // be tested.
    if (::getpwnam_r(user.c_str(), &pw, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
      return std::nullopt;
    }
    // `pw_dir` points into `buffer`, so it is copied before the buffer goes away.
    home = found->pw_dir;
  }
  return home + path.substr(slash);
}

// ---------------------------------------------------------------------------
// Files

enum class ReadStatus : std::uint8_t { Ok, Missing, Failed };

// Reads a small regular file whole. Missing files and anything that is not a
// regular file count as missing; `err` holds errno on failure.
ReadStatus read_file(int dirfd, const char* name, bool follow, std::string& out, int& err) {
  out.clear();
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, and O_NOCTTY keeps a
  // terminal from becoming the controlling one. The file type is known only after the open.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  // With this flag a symbolic link makes the open fail with ELOOP, which counts as Failed, not as
  // Missing.
  if (!follow) flags |= O_NOFOLLOW;
  fsio::Fd fd(::openat(dirfd, name, flags));
  if (!fd) {
    err = errno;
    return err == ENOENT || err == ENOTDIR ? ReadStatus::Missing : ReadStatus::Failed;
  }
  struct stat st {};
  // Asks the open descriptor rather than the name, so the type belongs to the very file that is
  // read next.
  if (::fstat(fd.get(), &st) != 0) {
    err = errno;
    return ReadStatus::Failed;
  }
  if (!S_ISREG(st.st_mode)) return ReadStatus::Missing;
  auto bytes = fsio::read_all(fd.get());
  if (!bytes) {
    err = bytes.error();
    return ReadStatus::Failed;
  }
  out = std::move(*bytes);
  return ReadStatus::Ok;
}

// Follows symbolic links; any error, such as a folder that may not be searched, counts as absent.
bool exists_at(int dirfd, const char* name) {
  struct stat st {};
  return ::fstatat(dirfd, name, &st, 0) == 0;
}

std::string trim_line_end(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
  return s;
}

// The common git folder of a repository whose top folder is `top` (absolute,
// "" for "/"), when `top` holds a `.git` folder or a valid `.git` file.
// `top_fd` is an open descriptor of `top` or AT_FDCWD.
std::optional<std::string> repository_common_dir(int top_fd, const std::string& top) {
  // With a real descriptor the name is relative to it; with AT_FDCWD the full path is needed. An
  // empty `top` gives "/.git".
  const std::string dot_git = (top_fd == AT_FDCWD ? top + "/" : std::string()) + ".git";
  struct stat st {};
  // The link itself is examined, so a `.git` that is a symbolic link is neither folder nor file
  // below and gives nullopt.
  if (::fstatat(top_fd, dot_git.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  std::string git_dir;
  if (S_ISDIR(st.st_mode)) {
    git_dir = top + "/.git";
  } else if (S_ISREG(st.st_mode)) {
    std::string text;
    int err = 0;
    if (read_file(top_fd, dot_git.c_str(), false, text, err) != ReadStatus::Ok) return std::nullopt;
    if (!text.starts_with("gitdir:")) return std::nullopt;
    // 7 is the length of "gitdir:".
    std::string target = trim_line_end(text.substr(7));
    const std::size_t start = target.find_first_not_of(" \t");
    if (start == std::string::npos) return std::nullopt;
    target.erase(0, start);
    // A relative target counts from the folder that holds the `.git` file: "../.git/modules/x"
    // below "/r/x" becomes "/r/x/../.git/modules/x".
    git_dir = target.starts_with('/') ? target : top + "/" + target;
  } else {
    return std::nullopt;
  }
  // A `.git` without a HEAD is not taken for a repository, and the search goes on as if it were
  // not there.
  if (!exists_at(AT_FDCWD, (git_dir + "/HEAD").c_str())) return std::nullopt;
  std::string common;
  int err = 0;
  // A linked worktree names its shared folder in this file, and info/exclude is looked up there. A
  // relative entry counts from `git_dir`: "../.." in "/r/.git/worktrees/w" leads to "/r/.git".
  // Without a usable file `git_dir` is the common folder itself.
  if (read_file(AT_FDCWD, (git_dir + "/commondir").c_str(), true, common, err) == ReadStatus::Ok) {
    common = trim_line_end(std::move(common));
    if (!common.empty()) return common.starts_with('/') ? common : git_dir + "/" + common;
  }
  return git_dir;
}

std::string describe(std::string_view what, std::string_view path, int code) {
  return fmt::format("{} {}: {}", what, path, std::error_code(code, std::generic_category()).message());
}

// ---------------------------------------------------------------------------
// The walker

class Walker {
 public:
  // Options and visitors are kept by reference and must outlive the walker.
  Walker(const Options& options, const EntryVisitor& on_entry, const ErrorVisitor& on_error)
      : options_(options), on_entry_(on_entry), on_error_(on_error) {}

  Stats run(const std::string& root);

 private:
  // A borrowed rule set and where its folder's paths start. The set itself is held by a frame's
  // `owned` or by `outer_owned_`.
  struct RuleRef {
    const IgnoreRules* rules = nullptr;
    // Length of the folder plus one for the slash: for "/a/b" it is 5, which leaves "c" of
    // "/a/b/c". For "/", stored as an empty text, it is 1.
    std::size_t base = 0;  // offset in abs_ where paths relative to the rules' folder start
  };

  // The rules in force in one folder, copied from the parent frame and then extended. The borrowed
  // pointers stay valid because a parent's frame leaves the stack after its children's.
  struct Rules {
    std::vector<RuleRef> ignore;     // nearest folder first
    std::vector<RuleRef> gitignore;  // nearest folder first
    RuleRef exclude;
    RuleRef global;
    // Whether the folder lies in a repository, which `.gitignore` files need when
    // `git_rules_need_repository` is set.
    bool in_repository = false;
  };

  struct Child {
    // An offset rather than a pointer, because `names` can move while it grows.
    std::uint32_t offset = 0;  // into Frame::names
    std::uint32_t length = 0;
    unsigned char d_type = DT_UNKNOWN;
  };

  // One folder on the stack. A popped frame stays allocated and is filled again at the same depth,
  // which reuses its buffers; being held by pointer, it keeps its address when `frames_` grows.
  struct Frame {
    fsio::Fd fd;
    std::size_t depth = 0;
    // Lengths of this folder's path in `abs_` and, below, in `path_`; cutting the buffers to them
    // gives the folder's path back.
    std::size_t abs_len = 0;
    std::size_t path_len = 0;
    std::string names;  // every name followed by a NUL
    std::vector<Child> children;
    std::size_t next = 0;
    Rules rules;
    // Rule files read from this folder, dropped when the frame is popped or filled again.
    std::vector<std::unique_ptr<IgnoreRules>> owned;
  };

  // From this many open folders on, `open_frame` closes the shallowest one before opening another;
  // `frame_fd` reopens it when the walk gets back there.
  static constexpr std::size_t kMaxOpenFolders = 128;

  bool report(std::string path, std::string relative, std::size_t depth, int code, std::string_view what);
  bool yield(std::string_view name, std::size_t depth, FileType type, Action& action);
  std::string_view relative_of(std::size_t abs_len) const;

  bool is_ignored(const Rules& rules, std::string_view abs, std::size_t name_offset, bool is_dir) const;
  // Loads an ignore file; returns false when the walk must stop.
  bool load(int dirfd, const char* name, bool follow, const std::string& display, std::string_view relative,
            std::size_t depth, std::vector<std::unique_ptr<IgnoreRules>>& owned, const IgnoreRules*& out);
  bool setup_root(Rules& rules, bool& root_ignored);
  bool open_frame(std::size_t index, int parent_fd, const char* name);
  int frame_fd(Frame& frame);
  bool read_children(Frame& frame, bool& has_ignore, bool& has_gitignore, bool& has_git);
  static FileType type_of(mode_t mode);

  const Options& options_;
  const EntryVisitor& on_entry_;
  const ErrorVisitor& on_error_;
  Stats stats_;

  std::string abs_;   // canonical absolute path ("" stands for "/")
  std::string path_;  // the same path, starting from the root as given
  std::size_t root_abs_len_ = 0;
  std::size_t root_path_len_ = 0;
  std::string root_display_;

  // Only the first `depth_count_` frames are in use; those behind are spare.
  std::vector<std::unique_ptr<Frame>> frames_;
  std::size_t depth_count_ = 0;
  std::size_t open_count_ = 0;
  // Where the search for the shallowest open frame starts; the frames before it are closed.
  std::size_t lowest_open_ = 0;
  std::vector<std::unique_ptr<IgnoreRules>> outer_owned_;  // ancestors', exclude and global rules
  const IgnoreRules* global_ = nullptr;
  // Set once the lookup was tried, since a null `global_` can also mean that there is no such
  // file.
  bool global_loaded_ = false;
  std::string file_buffer_;
  std::vector<char> dirent_buffer_;
};

FileType Walker::type_of(mode_t mode) {
  if (S_ISREG(mode)) return FileType::Regular;
  if (S_ISDIR(mode)) return FileType::Directory;
  if (S_ISLNK(mode)) return FileType::Symlink;
  return FileType::Other;
}

// Path below the root, without a leading slash: root "/r" and "/r/a" give "a", and the root itself
// gives an empty text. The view points into `abs_` and goes stale when that changes.
std::string_view Walker::relative_of(std::size_t abs_len) const {
  if (abs_len <= root_abs_len_) return {};
  return std::string_view(abs_).substr(root_abs_len_ + 1, abs_len - root_abs_len_ - 1);
}

bool Walker::report(std::string path, std::string relative, std::size_t depth, int code, std::string_view what) {
  // Errors are counted even without an error visitor, in which case the walk goes on.
  ++stats_.errors;
  if (!on_error_) return true;
  Error error;
  // Has to come before the next line, which moves `path` away.
  error.message = describe(what, path, code);
  error.path = std::move(path);
  error.relative = std::move(relative);
  error.depth = depth;
  error.code = code;
  if (on_error_(error) == Action::Stop) {
    stats_.stopped = true;
    return false;
  }
  return true;
}

// Asks `.ignore` files first, then `.gitignore` files, the exclude file and the global file. The
// first that has an opinion decides, and an Include is one too: "!x" in a `.ignore` keeps "x"
// whatever a `.gitignore` says.
bool Walker::is_ignored(const Rules& rules, std::string_view abs, std::size_t name_offset, bool is_dir) const {
  const std::string_view basename = abs.substr(name_offset);
  auto decide = [&](const RuleRef& ref, IgnoreRules::Match& out) {
    // `setup_root` also asks about folders above the repository, where rules anchored further down
    // have nothing to say.
    if (ref.rules == nullptr || abs.size() <= ref.base) return false;  // not below the rules' folder
    out = ref.rules->match(abs.substr(ref.base), basename, is_dir);
    return out != IgnoreRules::Match::None;
  };
  IgnoreRules::Match m = IgnoreRules::Match::None;
  for (const RuleRef& ref : rules.ignore) {
    if (decide(ref, m)) return m == IgnoreRules::Match::Ignore;
  }
  for (const RuleRef& ref : rules.gitignore) {
    if (decide(ref, m)) return m == IgnoreRules::Match::Ignore;
  }
  if (decide(rules.exclude, m)) return m == IgnoreRules::Match::Ignore;
  if (decide(rules.global, m)) return m == IgnoreRules::Match::Ignore;
  return false;
}

// Reads and parses one ignore file. A missing file is no error; a failed read is reported and the
// walk goes on without that file unless the visitor stops it. `display` and `relative` serve the
// error report only.
bool Walker::load(int dirfd, const char* name, bool follow, const std::string& display, std::string_view relative,
                  std::size_t depth, std::vector<std::unique_ptr<IgnoreRules>>& owned, const IgnoreRules*& out) {
  // Cleared first, so a caller that reuses its variable does not add the previous file's rules
  // twice.
  out = nullptr;
  int err = 0;
  switch (read_file(dirfd, name, follow, file_buffer_, err)) {
    case ReadStatus::Missing:
      return true;
    case ReadStatus::Failed:
      return report(display, std::string(relative), depth, err, "cannot read ignore file");
    case ReadStatus::Ok:
      break;
  }
  auto rules = std::make_unique<IgnoreRules>(IgnoreRules::parse(file_buffer_));
  // A file without patterns leaves `out` null, which spares later matches an empty set.
  if (rules->empty()) return true;
  out = rules.get();
  // Moving the owner does not move the rules, so `out` stays valid.
  owned.push_back(std::move(rules));
  return true;
}

// Finds the repository around the root, reads the files that apply from
// outside the walk and checks whether the root lies in an ignored folder.
bool Walker::setup_root(Rules& rules, bool& root_ignored) {
  root_ignored = false;
  // The folders from "/" down to the root, by their length in abs_.
  std::vector<std::size_t> folders{0};
  // For "/home/u/p" the list becomes 0, 5, 7 and 9: "/", "/home", "/home/u" and the root.
  for (std::size_t i = 1; i < root_abs_len_; ++i) {
    if (abs_[i] == '/') folders.push_back(i);
  }
  if (root_abs_len_ > 0) folders.push_back(root_abs_len_);

  // The nearest folder, the root included, that is a repository's top.
  std::optional<std::size_t> top;
  std::optional<std::string> common_dir;
  if (options_.read_gitignore_files || options_.read_repository_exclude || options_.git_rules_need_repository ||
      options_.read_global_excludes) {
    // Goes from the root upwards, so an inner repository wins over one around it.
    for (std::size_t i = folders.size(); i-- > 0;) {
      common_dir = repository_common_dir(AT_FDCWD, abs_.substr(0, folders[i]));
      if (common_dir) {
        top = folders[i];
        break;
      }
    }
  }
  rules.in_repository = top.has_value();
  // Outside a repository git's rules apply only when the options do not ask for one.
  const bool git_rules = rules.in_repository || !options_.git_rules_need_repository;

  if (options_.read_global_excludes && git_rules) {
    global_loaded_ = true;
    if (const std::optional<std::string> path = global_excludes_path()) {
      if (!load(AT_FDCWD, path->c_str(), true, *path, {}, 0, outer_owned_, global_)) return false;
    }
    // Anchored global patterns count from the repository's top, or from the root when there is no
    // repository.
    rules.global = {global_, (top ? *top : root_abs_len_) + 1};
  }
  if (top && options_.read_repository_exclude) {
    const std::string path = *common_dir + "/info/exclude";
    const IgnoreRules* exclude = nullptr;
    if (!load(AT_FDCWD, path.c_str(), true, path, {}, 0, outer_owned_, exclude)) return false;
    rules.exclude = {exclude, *top + 1};
  }

  // Stops before the root, whose own files `open_frame` reads. Going down from "/" and inserting
  // at the front leaves the nearest folder first.
  for (std::size_t i = 0; i + 1 < folders.size(); ++i) {
    const std::size_t folder = folders[i];
    const std::string dir = folder == 0 ? std::string("/") : abs_.substr(0, folder);
    const std::string prefix = folder == 0 ? std::string("/") : dir + "/";
    if (options_.parent_ignore_files) {
      const IgnoreRules* loaded = nullptr;
      if (options_.read_ignore_files) {
        const std::string file = prefix + ".ignore";
        if (!load(AT_FDCWD, file.c_str(), false, file, {}, 0, outer_owned_, loaded)) return false;
        if (loaded != nullptr) rules.ignore.insert(rules.ignore.begin(), {loaded, folder + 1});
      }
      // Each folder is a leading part of the same path, so comparing lengths compares depth. A
      // `.gitignore` above the repository's top is not read.
      const bool in_scope = top ? folder >= *top : !options_.git_rules_need_repository;
      if (options_.read_gitignore_files && in_scope) {
        const std::string file = prefix + ".gitignore";
        if (!load(AT_FDCWD, file.c_str(), false, file, {}, 0, outer_owned_, loaded)) return false;
        if (loaded != nullptr) rules.gitignore.insert(rules.gitignore.begin(), {loaded, folder + 1});
      }
    }
    // The next folder down, as git checks each leading folder of a path.
    const std::size_t child = folders[i + 1];
    // The child is judged by the rules of the folders above it, which must be loaded by now. Once
    // a folder is ignored nothing below can bring the root back, so the rest is skipped; true
    // still means that the walk need not stop.
    if (is_ignored(rules, std::string_view(abs_).substr(0, child), folder + 1, true)) {
      root_ignored = true;
      return true;
    }
  }
  return true;
}

// Gives the folder's descriptor, or a negative value with errno set when it cannot be reopened.
// `abs_` may already hold a child's path; its first `abs_len` bytes are still this folder.
int Walker::frame_fd(Frame& frame) {
  if (!frame.fd) {
    // Closed to stay within the descriptor budget: open it again by path.
    const std::string dir = frame.abs_len == 0 ? std::string("/") : abs_.substr(0, frame.abs_len);
    frame.fd.reset(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (frame.fd) ++open_count_;
  }
  return frame.fd.get();
}

// Lists the whole folder at once, so its descriptor can be closed while children are pending. On
// false errno tells why.
bool Walker::read_children(Frame& frame, bool& has_ignore, bool& has_gitignore, bool& has_git) {
  has_ignore = has_gitignore = has_git = false;
  frame.names.clear();
  frame.children.clear();
  frame.next = 0;
  if (dirent_buffer_.empty()) dirent_buffer_.resize(64 * 1024);
  for (;;) {
    const ssize_t n = ::getdents64(frame.fd.get(), dirent_buffer_.data(), dirent_buffer_.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    for (ssize_t off = 0; off < n;) {
      const auto* d = reinterpret_cast<const struct dirent64*>(dirent_buffer_.data() + off);
      // Records differ in length; the step has to use the length stored in the record.
      off += d->d_reclen;
      const char* name = d->d_name;
      if (name[0] == '.') {
        if (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')) continue;
        if (std::strcmp(name, ".gitignore") == 0) {
          has_gitignore = true;
        } else if (std::strcmp(name, ".ignore") == 0) {
          has_ignore = true;
        } else if (std::strcmp(name, ".git") == 0) {
          has_git = true;
        }
        // Comes after the three names are noted, so ignore files and repositories are recognised
        // even when hidden entries are skipped.
        if (options_.skip_hidden) continue;
      }
      const std::size_t length = std::strlen(name);
      Child child;
      child.offset = static_cast<std::uint32_t>(frame.names.size());
      child.length = static_cast<std::uint32_t>(length);
      child.d_type = d->d_type;
      // Copies the closing NUL too, so a name can be passed to system calls straight from the
      // buffer.
      frame.names.append(name, length + 1);
      frame.children.push_back(child);
    }
  }
  if (options_.sorted) {
    // Taken after the last append, when `names` no longer moves. The order is by bytes, not by
    // locale.
    const char* base = frame.names.data();
    std::sort(frame.children.begin(), frame.children.end(), [base](const Child& a, const Child& b) {
      return std::string_view(base + a.offset, a.length) < std::string_view(base + b.offset, b.length);
    });
  }
  return true;
}

// Opens and reads the folder whose path is in abs_ and path_ as frame `index`.
// Returns false when the walk must stop.
bool Walker::open_frame(std::size_t index, int parent_fd, const char* name) {
  // `index` is at most one past the end, so a single new frame is enough.
  if (frames_.size() <= index) frames_.push_back(std::make_unique<Frame>());
  Frame& frame = *frames_[index];
  frame.owned.clear();
  frame.depth = index;
  frame.abs_len = abs_.size();
  frame.path_len = path_.size();

  // The shallowest folders are needed again last, so they are closed first. With this many open,
  // that is not the parent, whose descriptor is about to be used.
  if (open_count_ >= kMaxOpenFolders) {
    while (lowest_open_ < index && !frames_[lowest_open_]->fd) ++lowest_open_;
    if (lowest_open_ < index) {
      frames_[lowest_open_]->fd.reset();
      --open_count_;
    }
  }
  // The root may be reached through a symbolic link; nothing below it is.
  const int follow = index == 0 ? 0 : O_NOFOLLOW;
  // Opening by name from the parent's descriptor keeps long paths within the system's limit.
  // O_NOFOLLOW and O_DIRECTORY make the open fail if the entry has become a link or a file since
  // it was listed.
  frame.fd.reset(::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | follow));
  const std::string_view display = index == 0 ? std::string_view(root_display_) : std::string_view(path_);
  if (!frame.fd) {
    // When the visitor goes on, this returns true with `depth_count_` unchanged, so the walk
    // carries on with the parent's next child.
    return report(std::string(display), std::string(relative_of(abs_.size())), index, errno, "cannot open folder");
  }
  ++open_count_;
  bool has_ignore = false;
  bool has_gitignore = false;
  bool has_git = false;
  if (!read_children(frame, has_ignore, has_gitignore, has_git)) {
    // Saved first, because closing the descriptor may change errno.
    const int err = errno;
    frame.fd.reset();
    --open_count_;
    return report(std::string(display), std::string(relative_of(abs_.size())), index, err, "cannot read folder");
  }
  // The frame is only pushed once it is read.
  if (index > 0) frame.rules = frames_[index - 1]->rules;
  const std::size_t base = frame.abs_len + 1;
  // The root "/" already ends in a slash; adding one would give "//.ignore".
  const std::string prefix = frame.path_len == 0 && index == 0 ? std::string("/") : std::string(display) + "/";
  const std::string relative_prefix = index == 0 ? std::string() : std::string(relative_of(frame.abs_len)) + "/";

  // The root's own repository was dealt with by `setup_root`. This block has to come before the
  // `.gitignore` is read, since it can switch `in_repository` on.
  if (index > 0 && has_git) {
    if (std::optional<std::string> common = repository_common_dir(frame.fd.get(), abs_)) {
      // A repository inside the walk: the outer .gitignore files and exclude file stop here.
      frame.rules.in_repository = true;
      // `.ignore` files do not belong to git and stay in force across the border.
      frame.rules.gitignore.clear();
      frame.rules.exclude = {};
      if (options_.read_repository_exclude) {
        const std::string path = *common + "/info/exclude";
        const IgnoreRules* exclude = nullptr;
        if (!load(AT_FDCWD, path.c_str(), true, path, {}, index, frame.owned, exclude)) return false;
        frame.rules.exclude = {exclude, base};
      }
      if (options_.read_global_excludes) {
        if (!global_loaded_) {
          // The walk started outside any repository: the global file was not read yet.
          global_loaded_ = true;
          if (const std::optional<std::string> path = global_excludes_path()) {
            // Kept in `outer_owned_`, not in this frame, because later repositories in the same
            // walk share the loaded file.
            if (!load(AT_FDCWD, path->c_str(), true, *path, {}, 0, outer_owned_, global_)) return false;
          }
        }
        // Anchored global patterns now count from the inner repository's top.
        frame.rules.global = {global_, base};
      }
    }
  }
  const IgnoreRules* loaded = nullptr;
  if (has_ignore && options_.read_ignore_files) {
    if (!load(frame.fd.get(), ".ignore", false, prefix + ".ignore", relative_prefix + ".ignore", index + 1,
              frame.owned, loaded)) {
      return false;
    }
    // In front of the inherited entries, so this folder's file is asked before its parents'.
    if (loaded != nullptr) frame.rules.ignore.insert(frame.rules.ignore.begin(), {loaded, base});
  }
  if (has_gitignore && options_.read_gitignore_files &&
      (frame.rules.in_repository || !options_.git_rules_need_repository)) {
    if (!load(frame.fd.get(), ".gitignore", false, prefix + ".gitignore", relative_prefix + ".gitignore",
              index + 1, frame.owned, loaded)) {
      return false;
    }
    if (loaded != nullptr) frame.rules.gitignore.insert(frame.rules.gitignore.begin(), {loaded, base});
  }
  // Puts the frame on the stack; every earlier return leaves the stack as it was.
  depth_count_ = index + 1;
  return true;
}

// Hands the current path to the visitor and returns false only for Stop. The entry holds views of
// the walker's buffers, which change with the next child, so a visitor has to copy what it wants
// to keep.
bool Walker::yield(std::string_view name, std::size_t depth, FileType type, Action& action) {
  Entry entry;
  entry.path = depth == 0 ? std::string_view(root_display_) : std::string_view(path_);
  entry.relative = relative_of(abs_.size());
  entry.name = name;
  entry.depth = depth;
  entry.type = type;
  ++stats_.visited;
  action = on_entry_ ? on_entry_(entry) : Action::Continue;
  if (action == Action::Stop) {
    stats_.stopped = true;
    return false;
  }
  return true;
}

Stats Walker::run(const std::string& root) {
  root_display_ = root;
  while (root_display_.size() > 1 && root_display_.back() == '/') root_display_.pop_back();
  // "/" is stored as an empty text so that appending "/name" gives "/name" and not "//name".
  path_ = root_display_ == "/" ? std::string() : root_display_;
  root_path_len_ = path_.size();

  struct stat st {};
  if (root_display_.empty() || ::stat(root_display_.c_str(), &st) != 0) {
    // An empty root makes no system call, so errno says nothing and ENOENT is used instead.
    report(root_display_, {}, 0, root_display_.empty() ? ENOENT : errno, "cannot open folder");
    return stats_;
  }
  // Ignore rules depend on the real folders above the root, so links and ".." are resolved here.
  // Visitors still see paths that begin as the caller wrote them.
  char* real = ::realpath(root_display_.c_str(), nullptr);
  if (real == nullptr) {
    report(root_display_, {}, 0, errno, "cannot open folder");
    return stats_;
  }
  abs_ = real;
  std::free(real);
  if (abs_ == "/") abs_.clear();
  root_abs_len_ = abs_.size();

  // Taken from the resolved path, so a root given as "." gets its folder's real name.
  const std::string_view root_name =
      root_abs_len_ == 0 ? std::string_view() : std::string_view(abs_).substr(abs_.rfind('/') + 1);
  Action action = Action::Continue;
  // A root that is not a folder is yielded as the one entry, without asking any ignore rules.
  if (!S_ISDIR(st.st_mode)) {
    yield(root_name, 0, type_of(st.st_mode), action);
    return stats_;
  }

  Rules rules;
  bool root_ignored = false;
  if (!setup_root(rules, root_ignored)) return stats_;
  if (!yield(root_name, 0, FileType::Directory, action)) return stats_;
  // The root is yielded even when it lies in an ignored folder; in that case its contents are left
  // out.
  if (root_ignored || action == Action::SkipChildren || options_.max_depth == 0) return stats_;

  if (frames_.empty()) frames_.push_back(std::make_unique<Frame>());
  // `open_frame` inherits rules only below the root, so the first frame needs them set beforehand.
  frames_[0]->rules = std::move(rules);
  if (!open_frame(0, AT_FDCWD, root_display_.c_str())) return stats_;
  // The root could not be opened or read, but the visitor chose to go on; there is nothing left to
  // walk.
  if (depth_count_ == 0) return stats_;

  while (depth_count_ > 0) {
    Frame& frame = *frames_[depth_count_ - 1];
    if (frame.next >= frame.children.size()) {
      // The descriptor may already have been closed to save descriptors; counting it down again
      // would spoil the budget.
      if (frame.fd) --open_count_;
      frame.fd.reset();
      frame.owned.clear();
      --depth_count_;
      // `frame_fd` may reopen the frame now on top, so the search must not start deeper than it:
      // with 72 frames left it starts at 71 at the latest.
      if (lowest_open_ >= depth_count_) lowest_open_ = depth_count_ == 0 ? 0 : depth_count_ - 1;
      continue;
    }
    // Advances before anything else, so each `continue` below moves on to the next child.
    const Child child = frame.children[frame.next++];
    const char* name = frame.names.data() + child.offset;
    const std::string_view name_view(name, child.length);
    // Cuts off the previous child, together with whatever a deeper frame had appended.
    abs_.resize(frame.abs_len);
    path_.resize(frame.path_len);
    abs_.push_back('/');
    abs_.append(name_view);
    path_.push_back('/');
    path_.append(name_view);
    const std::size_t depth = frame.depth + 1;

    FileType type = FileType::Other;
    switch (child.d_type) {
      case DT_REG: type = FileType::Regular; break;
      case DT_DIR: type = FileType::Directory; break;
      case DT_LNK: type = FileType::Symlink; break;
      // Some file systems do not fill in the type while listing, so it costs an extra call here.
      case DT_UNKNOWN: {
        struct stat cst {};
        const int fd = frame_fd(frame);
        if (fd < 0 || ::fstatat(fd, name, &cst, AT_SYMLINK_NOFOLLOW) != 0) {
          const int err = errno;
          if (err == ENOENT) continue;  // gone since the folder was read
          if (!report(path_, std::string(relative_of(abs_.size())), depth, err, "cannot read")) return stats_;
          continue;
        }
        type = type_of(cst.st_mode);
        break;
      }
      default: type = FileType::Other; break;
    }
    if (type == FileType::Symlink && !options_.yield_symlinks) continue;
    // Runs before the ignore rules; entries dropped here or by the symlink option do not count as
    // ignored.
    if (options_.prune && options_.prune(name_view, type)) continue;
    // A symbolic link to a folder is not a folder here, so a pattern such as "build/" does not
    // match it.
    if (is_ignored(frame.rules, abs_, abs_.size() - child.length, type == FileType::Directory)) {
      ++stats_.ignored;
      continue;
    }
    if (depth > options_.max_depth) continue;
    if (!yield(std::string_view(path_).substr(path_.size() - child.length), depth, type, action)) return stats_;
    if (type != FileType::Directory || action == Action::SkipChildren || depth >= options_.max_depth) continue;
    // Deeper folders visited in between may have caused this one to be closed.
    const int parent_fd = frame_fd(frame);
    if (parent_fd < 0) {
      if (!report(path_, std::string(relative_of(abs_.size())), depth, errno, "cannot open folder")) return stats_;
      continue;
    }
    if (!open_frame(depth, parent_fd, name)) return stats_;
  }
  return stats_;
}

}  // namespace

// ---------------------------------------------------------------------------

bool glob_match(std::string_view pattern, std::string_view text) {
  return Glob(cut_at_nul(pattern), text).run();
}

// Turns each usable line into a pattern, in file order, which `match` relies on. The pattern texts
// share one string and are found by offset, so the rules can be moved without leaving stale views.
IgnoreRules IgnoreRules::parse(std::string_view text) {
  IgnoreRules rules;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  rules.text_.reserve(text.size());
  while (!text.empty()) {
    const std::size_t newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    // Only a "#" in the first column starts a comment; with a backslash before it, the line is a
    // pattern whose first byte is a literal "#".
    if (line.empty() || line.front() == '#') continue;
    if (line.back() == '\r') line.remove_suffix(1);
    line = trim_trailing_spaces(cut_at_nul(line));

    std::uint8_t flags = 0;
    if (line.starts_with('!')) {
      flags |= kNegative;
      line.remove_prefix(1);
    }
    // Cut off before the search for other slashes, so "build/" still matches at any depth, while
    // "a/build/" is tied to the folder of the file.
    if (line.ends_with('/')) {
      flags |= kMustBeDir;
      line.remove_suffix(1);
    }
    if (line.find('/') == std::string_view::npos) {
      flags |= kNoDir;
    } else if (line.starts_with('/')) {
      line.remove_prefix(1);  // anchored: the folder of the file is implied
    }
    if (line.empty()) continue;  // matches nothing
    // "*.o" qualifies: the 2 bytes after the star are all literal. A lone "*" does too, with an
    // empty ending that fits every name.
    if ((flags & kNoDir) != 0 && line.front() == '*' && literal_length(line.substr(1)) == line.size() - 1) {
      flags |= kEndsWith;
    }
    Pattern pattern;
    pattern.offset = static_cast<std::uint32_t>(rules.text_.size());
    pattern.length = static_cast<std::uint32_t>(line.size());
    pattern.literal = static_cast<std::uint32_t>(literal_length(line));
    pattern.flags = flags;
    rules.text_.append(line);
    rules.patterns_.push_back(pattern);
  }
  return rules;
}

// Tries cheap comparisons first and runs the glob only when they cannot decide.
bool IgnoreRules::matches(const Pattern& pattern, std::string_view path, std::string_view basename) const {
  std::string_view text = std::string_view(text_).substr(pattern.offset, pattern.length);
  if ((pattern.flags & kNoDir) != 0) {
    if (pattern.literal == pattern.length) return basename == text;
    // Leaves out the star and compares just the ending.
    if ((pattern.flags & kEndsWith) != 0) return basename.ends_with(text.substr(1));
    if (!basename.starts_with(text.substr(0, pattern.literal))) return false;
    return Glob(text, basename).run();
  }
  // Anchored: the whole path below the file's folder. The literal start is
  // compared first and the glob sees only the rest, as git does.
  const std::size_t literal = pattern.literal;
  if (literal > 0) {
    if (literal > path.size() || path.compare(0, literal, text, 0, literal) != 0) return false;
    // A pattern without glob bytes has to cover the whole path; "a/b" does not match "a/b/c".
    if (literal == text.size()) return literal == path.size();
    text.remove_prefix(literal);
    path.remove_prefix(literal);
  }
  return Glob(text, path).run();
}

// Goes from the last pattern to the first, so a later line overrides an earlier one: after "*.log"
// and "!keep.log", "keep.log" is included. None means that no line applies and another file may
// decide.
IgnoreRules::Match IgnoreRules::match(std::string_view path, std::string_view basename, bool is_dir) const {
  for (std::size_t i = patterns_.size(); i-- > 0;) {
    const Pattern& pattern = patterns_[i];
    if ((pattern.flags & kMustBeDir) != 0 && !is_dir) continue;
    if (matches(pattern, path, basename)) {
      return (pattern.flags & kNegative) != 0 ? Match::Include : Match::Ignore;
    }
  }
  return Match::None;
}

IgnoreRules::Match IgnoreRules::match(std::string_view path, bool is_dir) const {
  const std::size_t slash = path.rfind('/');
  return match(path, slash == std::string_view::npos ? path : path.substr(slash + 1), is_dir);
}

std::optional<std::string> config_excludes_file(std::string_view config_text) {
  return ConfigReader(config_text).excludes_file();
}

// Reads the configuration files in rising priority, so the last one that sets a value wins;
// without any, git's default place is used. The returned file need not exist.
std::optional<std::string> global_excludes_path() {
  std::vector<std::string> files;
  if (!env_true("GIT_CONFIG_NOSYSTEM")) {
    const std::optional<std::string> system = env("GIT_CONFIG_SYSTEM");
    // A variable set to an empty text adds an empty name, which the loop below skips, so no system
    // file is read.
    files.push_back(system ? *system : std::string("/etc/gitconfig"));
  }
  const std::optional<std::string> home = env("HOME");
  const std::optional<std::string> xdg = env("XDG_CONFIG_HOME");
  const bool has_xdg = xdg && !xdg->empty();
  if (const std::optional<std::string> global = env("GIT_CONFIG_GLOBAL")) {
    // Replaces both per-user files, not just one of them.
    files.push_back(*global);
  } else {
    if (has_xdg) {
      files.push_back(*xdg + "/git/config");
    } else if (home) {
      files.push_back(*home + "/.config/git/config");
    }
    if (home) files.push_back(*home + "/.gitconfig");
  }

  std::optional<std::string> value;
  std::string text;
  for (const std::string& file : files) {
    if (file.empty()) continue;
    int err = 0;
    // A file that is missing or cannot be read is passed over without an error report.
    if (read_file(AT_FDCWD, file.c_str(), true, text, err) != ReadStatus::Ok) continue;
    if (std::optional<std::string> v = config_excludes_file(text)) value = std::move(v);
  }
  if (value) {
    // An empty value switches the global file off; the default place is not tried then.
    if (value->empty()) return std::nullopt;
    return expand_user(*value);
  }
  if (has_xdg) return *xdg + "/git/ignore";
  if (home) return *home + "/.config/git/ignore";
  return std::nullopt;
}

Stats walk(const std::string& root, const Options& options, const EntryVisitor& on_entry,
           const ErrorVisitor& on_error) {
  // A fresh walker for each call, so counters, buffers and loaded rules do not carry over.
  return Walker(options, on_entry, on_error).run(root);
}

}  // namespace vorn::walk
