// Regular expressions over PCRE2 (8-bit, UTF-8).
//
// Every pattern is compiled with UTF and UCP, so `\s`, `\w`, `\d` and `\b`
// follow Unicode properties, and with DOLLAR_ENDONLY, so `$` matches only at
// the very end of the subject (unless the pattern turns on multi-line mode
// with `(?m)`). Inline flags such as `(?i)`, `(?s)` and `(?is)` work as usual.
// Subjects need not be valid UTF-8: an invalid sequence is never part of a
// match. Patterns are JIT-compiled when the machine supports it.
//
// A match that runs into PCRE2's match limit (catastrophic backtracking, very
// deep nesting) or fails in any other way counts as "no match": callers never
// see a matching error, only a compile error.
//
// A compiled `Regex` is immutable and may be shared between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::regex {

struct Error {
  std::string message;  // PCRE2's own text, e.g. "missing closing parenthesis"
  std::size_t offset = 0;  // byte offset in the pattern where compiling stopped
  friend bool operator==(const Error&, const Error&) = default;
};

struct Options {
  bool caseless = false;   // as (?i)
  bool dot_all = false;    // as (?s)
  bool multiline = false;  // as (?m): ^ and $ at line boundaries
};

// One match: group 0 is the whole match, 1.. the capture groups.
class Match {
 public:
  // Groups of the pattern plus one (group 0).
  std::size_t size() const noexcept { return spans_.size() / 2; }
  // False for a group that did not take part in the match (or out of range).
  bool matched(std::size_t group) const noexcept;
  // The text of the group; empty when it did not take part.
  std::string_view group(std::size_t group) const noexcept;
  std::string_view operator[](std::size_t group) const noexcept { return this->group(group); }
  // Byte offsets of the group in the subject (both npos when it did not take part).
  std::size_t begin(std::size_t group = 0) const noexcept;
  std::size_t end(std::size_t group = 0) const noexcept;

 private:
  friend class Regex;
  std::string_view subject_;
  std::vector<std::size_t> spans_;  // begin, end per group; npos when unset
};

class Regex {
 public:
  static std::expected<Regex, Error> compile(std::string_view pattern, Options options = {});

  // The first match starting at or after byte `start` (a character boundary).
  std::optional<Match> find(std::string_view subject, std::size_t start = 0) const;
  // True when the pattern matches anywhere in the subject.
  bool is_match(std::string_view subject) const { return find(subject).has_value(); }
  // Every non-overlapping match, left to right. After an empty match the next
  // search starts one character further on.
  std::vector<Match> find_all(std::string_view subject) const;
  // Calls `visit` for each match of find_all, in order, without collecting
  // them; stops early when `visit` returns false.
  void for_each(std::string_view subject, const std::function<bool(const Match&)>& visit) const;

  // The subject with every match replaced by what `replacement` appends to
  // its second argument.
  std::string replace_all(std::string_view subject,
                          const std::function<void(const Match&, std::string&)>& replacement) const;
  // The subject with every match replaced by `literal`, taken as plain text.
  std::string replace_all_literal(std::string_view subject, std::string_view literal) const;

  // Number of capture groups in the pattern (group 0 not counted).
  std::size_t capture_count() const noexcept { return captures_; }
  const std::string& pattern() const noexcept { return pattern_; }

 private:
  struct Code;
  explicit Regex(std::shared_ptr<const Code> code, std::string pattern, std::size_t captures)
      : code_(std::move(code)), pattern_(std::move(pattern)), captures_(captures) {}
  std::optional<Match> match_at(std::string_view subject, std::size_t start,
                                std::uint32_t flags) const;

  std::shared_ptr<const Code> code_;
  std::string pattern_;
  std::size_t captures_ = 0;
};

// `literal` as a pattern that matches exactly that text: every ASCII
// character other than letters, digits and '_' is escaped, control
// characters are written as \x{..}, other characters are kept as they are.
std::string escape(std::string_view literal);

}  // namespace vorn::regex
