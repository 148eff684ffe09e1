/*
 * Compiles patterns into shared PCRE2 code objects and runs them over byte strings, copying each
 * result out of PCRE2's match data into a plain vector of offsets. Every search goes through
 * match_at, which uses a match context kept per thread and match data made for that one call.
 * for_each drives repeated searches, and find_all and the replace functions rely on its
 * left-to-right order. A Match keeps a view of the subject, not a copy, so the subject's bytes
 * must outlive it.
 */
#include "platform/regex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>

namespace vorn::regex {

namespace {

constexpr std::size_t npos = std::string_view::npos;

// PCRE2's own default, stated here because hitting it is part of the contract:
// a match that needs more steps counts as no match.
constexpr std::uint32_t kMatchLimit = 10'000'000;
// A JIT match starts with 32 KiB of stack and may grow to 1 MiB; one that needs more fails, which
// match_at reports as no match.
constexpr std::size_t kJitStackStart = 32 * 1024;
constexpr std::size_t kJitStackMax = 1024 * 1024;

constexpr std::uint32_t kCompileFlags =
    PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY | PCRE2_MATCH_INVALID_UTF;

// The per-thread match context with its limit and JIT stack.
class ThreadContext {
 public:
  // Each allocation may fail on its own. Without a context, get() returns null and pcre2_match
  // uses its defaults; without a stack, JIT code keeps to PCRE2's small built-in one.
  ThreadContext() {
    context_ = pcre2_match_context_create(nullptr);
    if (context_ == nullptr) return;
    pcre2_set_match_limit(context_, kMatchLimit);
    stack_ = pcre2_jit_stack_create(kJitStackStart, kJitStackMax, nullptr);
    if (stack_ != nullptr) pcre2_jit_stack_assign(context_, nullptr, stack_);
  }
  // The context only refers to the stack and does not own it, so both must be freed here.
  ~ThreadContext() {
    if (stack_ != nullptr) pcre2_jit_stack_free(stack_);
    if (context_ != nullptr) pcre2_match_context_free(context_);
  }
  ThreadContext(const ThreadContext&) = delete;
  ThreadContext& operator=(const ThreadContext&) = delete;

  pcre2_match_context* get() const noexcept { return context_; }

 private:
  pcre2_match_context* context_ = nullptr;
  pcre2_jit_stack* stack_ = nullptr;
};

pcre2_match_context* thread_context() {
  // Built on a thread's first match and freed when the thread ends. Two matches running at once
  // must not share a JIT stack, and one per thread ensures that without a lock.
  thread_local ThreadContext context;
  return context.get();
}

struct MatchData {
  // Sized from the compiled pattern, so there is an offset pair for every group and pcre2_match
  // never has to return 0 for too little room.
  explicit MatchData(const pcre2_code* code)
      : data(pcre2_match_data_create_from_pattern(code, nullptr)) {}
  ~MatchData() {
    if (data != nullptr) pcre2_match_data_free(data);
  }
  MatchData(const MatchData&) = delete;
  MatchData& operator=(const MatchData&) = delete;
  pcre2_match_data* data;
};

// The byte after the character that starts at `pos` (one byte for a stray
// continuation or invalid byte).
std::size_t next_char(std::string_view s, std::size_t pos) {
  // In the bytes C3 A9 31, position 0 moves to 1, skips A9 because its top bits are 10, and stops
  // at 2.
  ++pos;
  while (pos < s.size() && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) ++pos;
  return pos;
}

}  // namespace

// Sole owner of the compiled pattern. Copies of a Regex share one Code, and the last to go frees
// it; copying a Code would free it twice.
struct Regex::Code {
  explicit Code(pcre2_code* c) : code(c) {}
  ~Code() { pcre2_code_free(code); }
  Code(const Code&) = delete;
  Code& operator=(const Code&) = delete;
  pcre2_code* code;
};

bool Match::matched(std::size_t group) const noexcept {
  // The begin offset alone decides, because match_at fills both ends of a pair or neither.
  return group < size() && spans_[2 * group] != npos;
}

std::string_view Match::group(std::size_t group) const noexcept {
  // A group that matched the empty text also gives an empty view; only matched() tells the two
  // cases apart.
  if (!matched(group)) return {};
  const std::size_t b = spans_[2 * group];
  const std::size_t e = spans_[2 * group + 1];
  return subject_.substr(b, e - b);
}

std::size_t Match::begin(std::size_t group) const noexcept {
  return matched(group) ? spans_[2 * group] : npos;
}

std::size_t Match::end(std::size_t group) const noexcept {
  return matched(group) ? spans_[2 * group + 1] : npos;
}

std::expected<Regex, Error> Regex::compile(std::string_view pattern, Options options) {
  std::uint32_t flags = kCompileFlags;
  if (options.caseless) flags |= PCRE2_CASELESS;
  if (options.dot_all) flags |= PCRE2_DOTALL;
  if (options.multiline) flags |= PCRE2_MULTILINE;

  int code = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* compiled =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), flags, &code,
                    &offset, nullptr);
  if (compiled == nullptr) {
    std::array<PCRE2_UCHAR, 256> buffer{};
    const int n = pcre2_get_error_message(code, buffer.data(), buffer.size());
    // A result of zero or less means no usable text was written, so a fixed message takes its
    // place.
    std::string message = n > 0 ? std::string(reinterpret_cast<const char*>(buffer.data()),
                                              static_cast<std::size_t>(n))
                                : std::string("invalid pattern");
    return std::unexpected(Error{std::move(message), static_cast<std::size_t>(offset)});
  }
  // From here the shared Code frees the compiled pattern; the raw pointer stays usable below
  // because `owned` is still alive.
  auto owned = std::make_shared<const Code>(compiled);
  // Without JIT support (or when it fails) the interpreter runs the pattern.
  (void)pcre2_jit_compile(compiled, PCRE2_JIT_COMPLETE);

  std::uint32_t captures = 0;
  (void)pcre2_pattern_info(compiled, PCRE2_INFO_CAPTURECOUNT, &captures);
  return Regex(std::move(owned), std::string(pattern), captures);
}

std::optional<Match> Regex::match_at(std::string_view subject, std::size_t start,
                                     std::uint32_t flags) const {
  // A start equal to the size is allowed, since a pattern can still match the empty text at the
  // very end.
  if (start > subject.size()) return std::nullopt;
  MatchData md(code_->code);
  if (md.data == nullptr) return std::nullopt;
  const int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()),
                             subject.size(), start, flags, md.data, thread_context());
  // No match, the match limit, and every other failure alike: no match.
  if (rc <= 0) return std::nullopt;

  Match m;
  m.subject_ = subject;
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.data);
  const std::size_t groups = captures_ + 1;
  m.spans_.resize(2 * groups, npos);
  // rc is one more than the highest group that was set. With three groups of which only the first
  // took part, rc is 2: pairs 0 and 1 are copied, while groups 2 and 3 keep npos and still count
  // in size().
  const std::size_t set = static_cast<std::size_t>(rc);
  for (std::size_t g = 0; g < groups && g < set; ++g) {
    // A group below the highest one can be unset too: (a)|(b) on "b" gives rc 3 with group 1
    // unset.
    if (ov[2 * g] == PCRE2_UNSET) continue;
    m.spans_[2 * g] = ov[2 * g];
    m.spans_[2 * g + 1] = ov[2 * g + 1];
  }
  return m;
}

std::optional<Match> Regex::find(std::string_view subject, std::size_t start) const {
  return match_at(subject, start, 0);
}

void Regex::for_each(std::string_view subject,
                     const std::function<bool(const Match&)>& visit) const {
  std::size_t pos = 0;
  std::uint32_t flags = 0;
  // The end position is searched as well, so x* on "ab" yields empty matches at 0, 1 and 2.
  while (pos <= subject.size()) {
    auto m = match_at(subject, pos, flags);
    if (!m) {
      // A search without flags has covered all the rest, so its failure ends the loop. One with
      // flags failed only at `pos` itself.
      if (flags == 0 || pos >= subject.size()) break;
      // The empty match at `pos` has been taken: search on from the next character.
      pos = next_char(subject, pos);
      flags = 0;
      continue;
    }
    if (!visit(*m)) return;
    const std::size_t b = m->begin(0);
    const std::size_t e = m->end(0);
    pos = e;
    // After an empty match the same position is tried once more, for a non-empty match starting
    // exactly there; without the flags the same empty match would come back forever. For example,
    // |a on "a" gives the empty text at 0, then "a", then the empty text at 1.
    flags = (b == e) ? (PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED) : 0;
  }
}

std::vector<Match> Regex::find_all(std::string_view subject) const {
  std::vector<Match> out;
  for_each(subject, [&out](const Match& m) {
    out.push_back(m);
    return true;
  });
  return out;
}

std::string Regex::replace_all(
    std::string_view subject,
    const std::function<void(const Match&, std::string&)>& replacement) const {
  std::string out;
  std::size_t copied = 0;
  for_each(subject, [&](const Match& m) {
    // Adds the untouched text since the previous match. Replacing b by X in "abcb" appends "a", X,
    // "c", X, and the tail after the loop is empty.
    out.append(subject.substr(copied, m.begin(0) - copied));
    replacement(m, out);
    copied = m.end(0);
    return true;
  });
  out.append(subject.substr(copied));
  return out;
}

std::string Regex::replace_all_literal(std::string_view subject, std::string_view literal) const {
  return replace_all(subject, [literal](const Match&, std::string& out) { out.append(literal); });
}

std::string escape(std::string_view literal) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(literal.size() + literal.size() / 4);
  for (const char ch : literal) {
    const auto c = static_cast<unsigned char>(ch);
    // Bytes from 0x80 up belong to multi-byte UTF-8 characters, and a backslash put between them
    // would break the character.
    const bool word = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                      (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
    if (word) {
      out.push_back(ch);
    } else if (c < 0x20 || c == 0x7F) {
      // Two hex digits are enough for these values: a newline, 0x0A, becomes \x{0a}.
      out.append("\\x{");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
      out.push_back('}');
    } else {
      // A backslash before any ASCII non-alphanumeric character is a literal
      // in PCRE2, whatever the character and whatever the options.
      out.push_back('\\');
      out.push_back(ch);
    }
  }
  return out;
}

}  // namespace vorn::regex
