/*
 * Turns text into a Url and back. A parse first cleans the input in preprocess(), then a Parser
 * walks its bytes through a state machine and fills in the Url, borrowing what is missing from the
 * base if there is one. Hosts go through parse_host_internal(), which settles on IPv6, opaque,
 * IPv4 or domain and has ICU convert international names. The Url members rebuild text from the
 * stored pieces, which are percent-encoded by then. userinfo_span() and its two callers work on
 * raw text instead, so they need no successful parse.
 */
#include "platform/url.hpp"

#include <fmt/format.h>
#include <unicode/uidna.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "base/text.hpp"

namespace vorn::url {

namespace {

// Cannot collide with an input byte, because the at() helpers widen bytes through unsigned char to
// 0..255. The character tests that take an int accept it and answer false.
constexpr int kEof = -1;

// The messages are fixed and quote none of the input, so an error does not repeat a password that
// stood in the URL.
const Error kEmptyHost{"empty host"};
const Error kIdnaError{"invalid international domain name"};
const Error kInvalidPort{"invalid port number"};
const Error kInvalidIpv4{"invalid IPv4 address"};
const Error kInvalidIpv6{"invalid IPv6 address"};
const Error kInvalidDomainChar{"invalid domain character"};
const Error kRelativeWithoutBase{"relative URL without a base"};
const Error kCannotBeABase{"relative URL with a cannot-be-a-base base"};

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
// Requires is_hex(c): whatever is not a digit or a-f is taken for an upper-case letter.
int hex_value(int c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Percent-encode sets, as tables over the ASCII range; bytes 0x7F and above
// are always encoded.
enum class Set : std::uint8_t { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

// Built at compile time with one row per Set, indexed by the enum's value, so the array has to
// grow with the enum. No row contains '%': escapes already in the input pass through, and "%20"
// does not become "%2520".
struct SetTable {
  std::array<std::array<bool, 128>, 6> table{};
  constexpr SetTable() {
    auto add = [this](Set s, std::string_view chars) {
      for (char c : chars) table[static_cast<int>(s)][static_cast<unsigned char>(c)] = true;
    };
    for (auto& t : table) {
      for (int c = 0; c < 0x20; ++c) t[c] = true;
      t[0x7F] = true;
    }
    add(Set::Fragment, " \"<>`");
    add(Set::Query, " \"#<>");
    add(Set::SpecialQuery, " \"#<>'");
    add(Set::Path, " \"#<>?`{}");
    add(Set::Userinfo, " \"#<>?`{}/:;=@[\\]^|");
  }
};
constexpr SetTable kSets;

// The range test must come first: a row has 128 entries, and a byte such as 0xC3 would index past
// it.
bool in_set(Set s, unsigned char c) { return c >= 0x80 || kSets.table[static_cast<int>(s)][c]; }

void encode_byte(std::string& out, unsigned char c, Set s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (in_set(s, c)) {
    out.push_back('%');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  } else {
    out.push_back(static_cast<char>(c));
  }
}

void encode(std::string& out, std::string_view in, Set s) {
  for (unsigned char c : in) encode_byte(out, c, s);
}

std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    // A '%' without two hex digits after it stays as it is. The output is not scanned again, so
    // "%2541" gives "%41" and not "A".
    if (in[i] == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
      out.push_back(static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2])));
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

bool is_forbidden_host(unsigned char c) {
  switch (c) {
    case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain(unsigned char c) {
  return is_forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && s[1] == ':';
}
// The letter pair must also end there: "C:/x" and "C|" qualify, "C:x" does not.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool is_single_dot(std::string_view s) {
  return s == "." || (s.size() == 3 && s[0] == '%' && s[1] == '2' && lower(s[2]) == 'e');
}
// Both spellings of a dot may be mixed, so the length picks the split: 2 for "..", 4 for ".%2e" or
// "%2e.", 6 for "%2e%2e".
bool is_double_dot(std::string_view s) {
  if (s == "..") return true;
  if (s.size() == 4) {
    return (s[0] == '.' && is_single_dot(s.substr(1))) || (is_single_dot(s.substr(0, 3)) && s[3] == '.');
  }
  return s.size() == 6 && is_single_dot(s.substr(0, 3)) && is_single_dot(s.substr(3));
}

// --- IPv4 ---------------------------------------------------------------

// The IPv4 number parser; values above 2^32 saturate (they fail anyway).
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  // The prefix picks the radix: "0x7f" is 127, "010" is 8. A lone "0" is too short for either
  // prefix and stays decimal.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  // Only a bare "0x" is empty at this point, and it counts as zero.
  if (s.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : s) {
    int d;
    if (radix == 16) {
      if (!is_hex(c)) return std::nullopt;
      d = hex_value(c);
    } else {
      if (!is_digit(c) || c - '0' >= radix) return std::nullopt;
      d = c - '0';
    }
    value = value * static_cast<unsigned>(radix) + static_cast<unsigned>(d);
    // The cap lies above the largest limit in parse_ipv4(), 2^32, so a capped value is still
    // rejected. It also keeps the next multiplication well inside 64 bits, however many digits
    // follow.
    if (value > (1ULL << 33)) value = 1ULL << 33;
  }
  return value;
}

// Returns at least one part, even for empty input, so callers may use back(). Empty labels are
// kept: "a..b" gives "a", "" and "b", and a trailing dot gives an empty last part. The views point
// into `s`.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      break;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
  return parts;
}

bool ends_in_a_number(std::string_view s) {
  auto parts = split_dots(s);
  // One trailing dot is ignored, so "1.2.3.4." still counts as an address.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return is_digit(c); })) return true;
  return parse_ipv4_number(last).has_value();
}

std::expected<std::uint32_t, Error> parse_ipv4(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::unexpected(kInvalidIpv4);
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::unexpected(kInvalidIpv4);
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::unexpected(kInvalidIpv4);
  }
  const std::size_t n = numbers.size();
  const std::uint64_t limit = 1ULL << (8 * (5 - n));
  if (numbers.back() >= limit) return std::unexpected(kInvalidIpv4);
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < n; ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(ipv4);
}

// --- IPv6 ---------------------------------------------------------------

std::expected<std::array<std::uint16_t, 8>, Error> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> address{};
  // `piece_index` is the next of the eight pieces to fill. `compress` is the index just after the
  // "::", or -1 while none has been seen.
  int piece_index = 0;
  int compress = -1;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : kEof; };
  const auto fail = std::unexpected(kInvalidIpv6);
  if (at(p) == ':') {
    if (at(p + 1) != ':') return fail;
    p += 2;
    ++piece_index;
    compress = piece_index;
  }
  while (at(p) != kEof) {
    if (piece_index == 8) return fail;
    if (at(p) == ':') {
      // With a second "::" it would be unclear how many zeros each one stands for.
      if (compress != -1) return fail;
      ++p;
      ++piece_index;
      compress = piece_index;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    // Takes at most four digits; a fifth is neither ':' nor the end and fails below.
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return fail;
      p -= static_cast<std::size_t>(length);
      if (piece_index > 6) return fail;
      int numbers_seen = 0;
      while (at(p) != kEof) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return fail;
          }
        }
        if (!is_digit(at(p))) return fail;
        while (is_digit(at(p))) {
          int number = at(p) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return fail;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return fail;
          ++p;
        }
        address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return fail;
      break;
    } else if (at(p) == ':') {
      ++p;
      if (at(p) == kEof) return fail;
    } else if (at(p) != kEof) {
      return fail;
    }
    address[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  if (compress != -1) {
    // Moves the pieces after the "::" to the end, last one first, leaving zeros in their place.
    // "1::2" arrives as 1, 0, 2 with compress = 2 and piece_index = 3, so a single swap exchanges
    // entries 7 and 2.
    int swaps = piece_index - compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return fail;
  }
  return address;
}

// --- IDNA ---------------------------------------------------------------

struct IdnaCloser {
  void operator()(UIDNA* idna) const { uidna_close(idna); }
};

// Opened on first use and shared by later calls. If ICU cannot open it, the null is kept as well,
// and names that need IDNA then fail with kIdnaError.
const UIDNA* uts46() {
  static const std::unique_ptr<UIDNA, IdnaCloser> idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* made = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                      UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                  &status);
    return std::unique_ptr<UIDNA, IdnaCloser>(U_SUCCESS(status) ? made : nullptr);
  }();
  return idna.get();
}

bool needs_idna(std::string_view domain) {
  for (unsigned char c : domain) {
    if (c >= 0x80) return true;
  }
  for (auto label : split_dots(domain)) {
    if (label.size() >= 4 && lower(label[0]) == 'x' && lower(label[1]) == 'n' && label[2] == '-' && label[3] == '-') {
      return true;
    }
  }
  return false;
}

}  // namespace

std::expected<std::string, Error> domain_to_ascii(std::string_view domain) {
  if (!needs_idna(domain)) {
    std::string out(domain);
    for (char& c : out) c = lower(c);
    if (out.empty()) return std::unexpected(kEmptyHost);
    return out;
  }
  const UIDNA* idna = uts46();
  if (idna == nullptr) return std::unexpected(kIdnaError);
  // The first size is a guess. On overflow ICU reports the length it needs, and the second attempt
  // uses that plus one byte for the terminating NUL; another overflow is a failure.
  std::string out(domain.size() * 4 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                       static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      out.assign(static_cast<std::size_t>(n) + 1, '\0');
      continue;
    }
    if (U_FAILURE(status)) return std::unexpected(kIdnaError);
    // These findings are let through. The ASCII branch above checks neither hyphens nor lengths,
    // so international names are held to no stricter rule in this respect.
    const std::uint32_t ignored = UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4 |
                                  UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                  UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;
    if ((info.errors & ~ignored) != 0) return std::unexpected(kIdnaError);
    out.resize(static_cast<std::size_t>(n));
    if (out.empty()) return std::unexpected(kIdnaError);
    return out;
  }
  return std::unexpected(kIdnaError);
}

std::string serialize_ipv4(std::uint32_t a) {
  std::string out;
  for (int i = 3; i >= 0; --i) {
    out += std::to_string((a >> (8 * i)) & 0xFF);
    if (i != 0) out.push_back('.');
  }
  return out;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& pieces) {
  // Looks for the longest run of zero pieces. Starting `best_len` at 1 leaves a single zero
  // written out, and the strict comparison lets the first of two equal runs win.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  char buf[8];
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && pieces[i] == 0) continue;
    ignore0 = false;
    if (i == best) {
      // The piece before the run has already written a ':', so one more completes the "::"; at
      // index 0 both are needed. The pieces 1,0,0,0,0,0,0,2 give "1:", ":" and "2".
      out += (i == 0) ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::snprintf(buf, sizeof buf, "%x", pieces[i]);
    out += buf;
    if (i != 7) out.push_back(':');
  }
  return out;
}

// Also decides which schemes are special: is_special_scheme() asks here and adds "file", which has
// no port. A scheme added here changes how its slashes, backslashes and host are parsed too.
std::optional<std::uint16_t> default_port(std::string_view scheme) noexcept {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

namespace {

bool is_special_scheme(std::string_view s) { return s == "file" || default_port(s).has_value(); }

// `kind` tells which other member counts: `text` for Domain and Opaque, `ipv4` or `ipv6` for
// addresses. The rest keep their defaults.
struct Host {
  HostKind kind = HostKind::None;
  std::string text;
  std::uint32_t ipv4 = 0;
  std::array<std::uint16_t, 8> ipv6{};
};

std::expected<Host, Error> parse_host_internal(std::string_view input, bool not_special) {
  Host host;
  if (!input.empty() && input.front() == '[') {
    // Also catches a lone "[", so the `size() - 2` below cannot wrap around.
    if (input.back() != ']') return std::unexpected(kInvalidIpv6);
    auto v6 = parse_ipv6(input.substr(1, input.size() - 2));
    if (!v6) return std::unexpected(v6.error());
    host.kind = HostKind::Ipv6;
    host.ipv6 = *v6;
    return host;
  }
  if (not_special) {
    for (unsigned char c : input) {
      if (is_forbidden_host(c)) return std::unexpected(kInvalidDomainChar);
    }
    host.kind = input.empty() ? HostKind::Empty : HostKind::Opaque;
    encode(host.text, input, Set::C0);
    return host;
  }
  // Escapes are resolved before the checks, so "ex%61mple.com" is example.com, and "a%2Fb" is
  // refused for its '/'.
  std::string domain = text::utf8_lossy(percent_decode(input));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::unexpected(ascii.error());
  for (unsigned char c : *ascii) {
    if (is_forbidden_domain(c)) return std::unexpected(kInvalidDomainChar);
  }
  // A numeric last label commits to IPv4: when parse_ipv4() fails, there is no falling back to a
  // domain.
  if (ends_in_a_number(*ascii)) {
    auto v4 = parse_ipv4(*ascii);
    if (!v4) return std::unexpected(v4.error());
    host.kind = HostKind::Ipv4;
    host.ipv4 = *v4;
    return host;
  }
  host.kind = HostKind::Domain;
  host.text = std::move(*ascii);
  return host;
}

}  // namespace

std::expected<std::string, Error> parse_host(std::string_view input) {
  auto host = parse_host_internal(input, false);
  if (!host) return std::unexpected(host.error());
  if (host->kind == HostKind::Ipv4) return serialize_ipv4(host->ipv4);
  if (host->kind == HostKind::Ipv6) return fmt::format("[{}]", serialize_ipv6(host->ipv6));
  return host->text;
}

bool Url::is_special() const noexcept { return is_special_scheme(scheme_); }

// The parser leaves `port_` unset when the URL names its scheme's default, so `port_` alone does
// not tell which port to connect to.
std::optional<std::uint16_t> Url::port_or_default() const noexcept {
  return port_ ? port_ : default_port(scheme_);
}

std::string Url::host() const {
  switch (host_kind_) {
    case HostKind::Ipv4: return serialize_ipv4(ipv4_);
    case HostKind::Ipv6: return fmt::format("[{}]", serialize_ipv6(ipv6_));
    case HostKind::Domain:
    case HostKind::Opaque: return host_text_;
    default: return {};
  }
}

std::string Url::path() const {
  // An opaque path, as in "foo:bar", is the single entry of `path_` and gets no leading slash.
  if (opaque_path_) return path_.empty() ? std::string() : path_.front();
  std::string out;
  for (const auto& segment : path_) {
    out.push_back('/');
    out += segment;
  }
  return out;
}

std::string Url::origin() const {
  // Unrelated URLs can share this text, so two equal results do not prove a common origin when
  // they are "null".
  if (!is_special() || scheme_ == "file") return "null";
  if (port_) return fmt::format("{}://{}:{}", scheme_, host(), *port_);
  return fmt::format("{}://{}", scheme_, host());
}

std::string Url::serialize(bool exclude_fragment) const {
  std::string out = scheme_;
  out.push_back(':');
  if (host_kind_ != HostKind::None) {
    out += "//";
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) {
        out.push_back(':');
        out += password_;
      }
      out.push_back('@');
    }
    out += host();
    if (port_) {
      out.push_back(':');
      out += std::to_string(*port_);
    }
  } else if (!opaque_path_ && path_.size() > 1 && path_.front().empty()) {
    out += "/.";
  }
  out += path();
  if (query_) {
    out.push_back('?');
    out += *query_;
  }
  if (!exclude_fragment && fragment_) {
    out.push_back('#');
    out += *fragment_;
  }
  return out;
}

enum class State {
  SchemeStart, Scheme, NoScheme, SpecialRelativeOrAuthority, PathOrAuthority, Relative, RelativeSlash,
  SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, Authority, Host, Port, File, FileSlash, FileHost,
  PathStart, Path, OpaquePath, Query, Fragment,
};

// Good for one run() only, which moves `url_` out and leaves the flags as they stand. The input is
// owned, but `base_` is borrowed and must outlive the call.
class Parser {
 public:
  Parser(std::string input, const Url* base) : in_(std::move(input)), base_(base) {}

  std::expected<Url, Error> run();

 private:
  int at(std::ptrdiff_t i) const {
    return (i >= 0 && static_cast<std::size_t>(i) < in_.size()) ? static_cast<unsigned char>(in_[i]) : kEof;
  }
  std::string_view remaining() const {
    std::size_t start = static_cast<std::size_t>(p_ + 1);
    return start <= in_.size() ? std::string_view(in_).substr(start) : std::string_view();
  }
  std::string_view from_pointer() const {
    std::size_t start = static_cast<std::size_t>(p_);
    return start <= in_.size() ? std::string_view(in_).substr(start) : std::string_view();
  }
  bool special() const { return is_special_scheme(url_.scheme_); }
  // Drops the last segment, for ".." and for relative references. A file URL whose only segment is
  // a drive such as "C:" keeps it, so ".." cannot climb out of the drive.
  void shorten_path() {
    if (url_.scheme_ == "file" && url_.path_.size() == 1 && is_normalized_windows_drive_letter(url_.path_[0])) return;
    if (!url_.path_.empty()) url_.path_.pop_back();
  }
  void set_host(const Host& h) {
    url_.host_kind_ = h.kind;
    url_.host_text_ = h.text;
    url_.ipv4_ = h.ipv4;
    url_.ipv6_ = h.ipv6;
  }
  // Requires a base. Path and query are left to the caller, since the relative states treat them
  // differently.
  void copy_authority_from_base() {
    url_.username_ = base_->username_;
    url_.password_ = base_->password_;
    url_.host_kind_ = base_->host_kind_;
    url_.host_text_ = base_->host_text_;
    url_.ipv4_ = base_->ipv4_;
    url_.ipv6_ = base_->ipv6_;
    url_.port_ = base_->port_;
  }

  std::string in_;
  const Url* base_;
  Url url_;
  // Signed, because a restart sets it to -1 and lets the loop's increment bring it to 0.
  std::ptrdiff_t p_ = 0;
  // Bytes of the component being read. A state that uses them up must clear the buffer, or they
  // would leak into the next component; a drive letter found in FileHost is left in it for Path to
  // pick up.
  std::string buffer_;
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;
};

std::expected<Url, Error> Parser::run() {
  State state = State::SchemeStart;
  // Takes one step per byte and one more with kEof, so that an open component can be finished. A
  // `--p_` in a state cancels the increment, and the next state sees the same byte again.
  for (p_ = 0;; ++p_) {
    const int c = at(p_);
    switch (state) {
      case State::SchemeStart:
        if (is_alpha(c)) {
          buffer_.push_back(lower(static_cast<char>(c)));
          state = State::Scheme;
        } else {
          state = State::NoScheme;
          --p_;
        }
        break;

      case State::Scheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer_.push_back(lower(static_cast<char>(c)));
        } else if (c == ':') {
          // Must be stored before the tests below, because special() reads it.
          url_.scheme_ = std::move(buffer_);
          buffer_.clear();
          if (url_.scheme_ == "file") {
            state = State::File;
          } else if (special() && base_ != nullptr && base_->scheme_ == url_.scheme_) {
            // Against an http base "http:x" is a relative reference; without one, x is the host.
            state = State::SpecialRelativeOrAuthority;
          } else if (special()) {
            state = State::SpecialAuthoritySlashes;
          } else if (at(p_ + 1) == '/') {
            state = State::PathOrAuthority;
            ++p_;
          } else {
            // With no slash after the scheme the rest is one uninterpreted string. The empty entry
            // has to exist, because OpaquePath appends to `path_.front()`.
            url_.opaque_path_ = true;
            url_.path_.assign(1, std::string());
            state = State::OpaquePath;
          }
        } else {
          buffer_.clear();
          state = State::NoScheme;
          // The text was no scheme after all, as in "docs/a:b", so reading restarts at the first
          // byte as a relative reference.
          p_ = -1;
        }
        break;

      case State::NoScheme:
        if (base_ == nullptr) return std::unexpected(kRelativeWithoutBase);
        // An opaque path has no segments to resolve against, so such a base accepts only a
        // fragment.
        if (base_->opaque_path_ && c != '#') return std::unexpected(kCannotBeABase);
        if (base_->opaque_path_ && c == '#') {
          url_.scheme_ = base_->scheme_;
          url_.opaque_path_ = true;
          url_.path_ = base_->path_;
          url_.query_ = base_->query_;
          url_.fragment_ = std::string();
          state = State::Fragment;
        } else if (base_->scheme_ != "file") {
          state = State::Relative;
          --p_;
        } else {
          state = State::File;
          --p_;
        }
        break;

      case State::SpecialRelativeOrAuthority:
        if (c == '/' && at(p_ + 1) == '/') {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p_;
        } else {
          state = State::Relative;
          --p_;
        }
        break;

      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --p_;
        }
        break;

      case State::Relative:
        url_.scheme_ = base_->scheme_;
        if (c == '/' || (special() && c == '\\')) {
          state = State::RelativeSlash;
        } else {
          copy_authority_from_base();
          url_.path_ = base_->path_;
          url_.query_ = base_->query_;
          if (c == '?') {
            url_.query_ = std::string();
            state = State::Query;
          } else if (c == '#') {
            url_.fragment_ = std::string();
            state = State::Fragment;
          } else if (c != kEof) {
            url_.query_.reset();
            shorten_path();
            state = State::Path;
            --p_;
          }
        }
        break;

      case State::RelativeSlash:
        if (special() && (c == '/' || c == '\\')) {
          state = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::Authority;
        } else {
          copy_authority_from_base();
          state = State::Path;
          --p_;
        }
        break;

      case State::SpecialAuthoritySlashes:
        if (c == '/' && at(p_ + 1) == '/') {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p_;
        } else {
          state = State::SpecialAuthorityIgnoreSlashes;
          --p_;
        }
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --p_;
        }
        break;

      case State::Authority:
        if (c == '@') {
          // The earlier '@' turns out to be user info, so it is put back in escaped form: "a@b@h"
          // gives the user name "a%40b" and the host "h". Only the first ':' splits off the
          // password; later ones are encoded as "%3A".
          if (at_sign_seen_) buffer_.insert(0, "%40");
          at_sign_seen_ = true;
          for (char b : buffer_) {
            if (b == ':' && !password_token_seen_) {
              password_token_seen_ = true;
              continue;
            }
            encode_byte(password_token_seen_ ? url_.password_ : url_.username_, static_cast<unsigned char>(b),
                        Set::Userinfo);
          }
          buffer_.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (at_sign_seen_ && buffer_.empty()) return std::unexpected(kEmptyHost);
          p_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
          buffer_.clear();
          state = State::Host;
        } else {
          buffer_.push_back(static_cast<char>(c));
        }
        break;

      case State::Host:
        // Colons inside brackets belong to an IPv6 address; in "[::1]:80" only the one after ']'
        // starts the port.
        if (c == ':' && !inside_brackets_) {
          if (buffer_.empty()) return std::unexpected(kEmptyHost);
          auto host = parse_host_internal(buffer_, !special());
          if (!host) return std::unexpected(host.error());
          set_host(*host);
          buffer_.clear();
          state = State::Port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          --p_;
          if (special() && buffer_.empty()) return std::unexpected(kEmptyHost);
          auto host = parse_host_internal(buffer_, !special());
          if (!host) return std::unexpected(host.error());
          set_host(*host);
          buffer_.clear();
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets_ = true;
          if (c == ']') inside_brackets_ = false;
          buffer_.push_back(static_cast<char>(c));
        }
        break;

      case State::Port:
        if (is_digit(c)) {
          buffer_.push_back(static_cast<char>(c));
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (!buffer_.empty()) {
            std::uint32_t port = 0;
            for (char d : buffer_) {
              port = port * 10 + static_cast<std::uint32_t>(d - '0');
              // Testing at each digit keeps `port` below 655360, so it cannot overflow however
              // long the input is. Leading zeros do no harm: "00080" is 80.
              if (port > 65535) return std::unexpected(kInvalidPort);
            }
            if (default_port(url_.scheme_) == port) {
              url_.port_.reset();
            } else {
              url_.port_ = static_cast<std::uint16_t>(port);
            }
            buffer_.clear();
          }
          state = State::PathStart;
          --p_;
        } else {
          return std::unexpected(kInvalidPort);
        }
        break;

      case State::File:
        // Input without a scheme also gets here when the base is a file URL, so the scheme has to
        // be set.
        url_.scheme_ = "file";
        url_.host_kind_ = HostKind::Empty;
        url_.host_text_.clear();
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else if (base_ != nullptr && base_->scheme_ == "file") {
          url_.host_kind_ = base_->host_kind_;
          url_.host_text_ = base_->host_text_;
          url_.ipv4_ = base_->ipv4_;
          url_.ipv6_ = base_->ipv6_;
          url_.path_ = base_->path_;
          url_.query_ = base_->query_;
          if (c == '?') {
            url_.query_ = std::string();
            state = State::Query;
          } else if (c == '#') {
            url_.fragment_ = std::string();
            state = State::Fragment;
          } else if (c != kEof) {
            url_.query_.reset();
            if (!starts_with_windows_drive_letter(from_pointer())) {
              shorten_path();
            } else {
              url_.path_.clear();
            }
            state = State::Path;
            --p_;
          }
        } else {
          state = State::Path;
          --p_;
        }
        break;

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          if (base_ != nullptr && base_->scheme_ == "file") {
            url_.host_kind_ = base_->host_kind_;
            url_.host_text_ = base_->host_text_;
            url_.ipv4_ = base_->ipv4_;
            url_.ipv6_ = base_->ipv6_;
            if (!starts_with_windows_drive_letter(from_pointer()) && !base_->path_.empty() &&
                is_normalized_windows_drive_letter(base_->path_[0])) {
              url_.path_.push_back(base_->path_[0]);
            }
          }
          state = State::Path;
          --p_;
        }
        break;

      case State::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p_;
          if (is_windows_drive_letter(buffer_)) {
            state = State::Path;
          } else if (buffer_.empty()) {
            url_.host_kind_ = HostKind::Empty;
            url_.host_text_.clear();
            state = State::PathStart;
          } else {
            auto host = parse_host_internal(buffer_, !special());
            if (!host) return std::unexpected(host.error());
            if (host->kind == HostKind::Domain && host->text == "localhost") {
              host->kind = HostKind::Empty;
              host->text.clear();
            }
            set_host(*host);
            buffer_.clear();
            state = State::PathStart;
          }
        } else {
          buffer_.push_back(static_cast<char>(c));
        }
        break;

      case State::PathStart:
        if (special()) {
          state = State::Path;
          if (c != '/' && c != '\\') --p_;
        } else if (c == '?') {
          url_.query_ = std::string();
          state = State::Query;
        } else if (c == '#') {
          url_.fragment_ = std::string();
          state = State::Fragment;
        } else if (c != kEof) {
          state = State::Path;
          if (c != '/') --p_;
        }
        break;

      case State::Path:
        if (c == kEof || c == '/' || (special() && c == '\\') || c == '?' || c == '#') {
          const bool slash = c == '/' || (special() && c == '\\');
          // A dot segment at the end of the path leaves an empty segment behind, which keeps the
          // trailing slash: "/a/b/.." gives "/a/". In the middle it leaves nothing: "/a/./b" gives
          // "/a/b".
          if (is_double_dot(buffer_)) {
            shorten_path();
            if (!slash) url_.path_.emplace_back();
          } else if (is_single_dot(buffer_) && !slash) {
            url_.path_.emplace_back();
          } else if (!is_single_dot(buffer_)) {
            // Only a first segment can be a drive. "C|" is stored as "C:", the form that
            // shorten_path() recognises.
            if (url_.scheme_ == "file" && url_.path_.empty() && is_windows_drive_letter(buffer_)) buffer_[1] = ':';
            url_.path_.push_back(buffer_);
          }
          buffer_.clear();
          if (c == '?') {
            url_.query_ = std::string();
            state = State::Query;
          } else if (c == '#') {
            url_.fragment_ = std::string();
            state = State::Fragment;
          }
        } else {
          // Bytes are encoded as they are collected. '%' is not in the set, so "%2e" reaches the
          // dot tests above unchanged.
          encode_byte(buffer_, static_cast<unsigned char>(c), Set::Path);
        }
        break;

      case State::OpaquePath:
        if (c == '?') {
          url_.query_ = std::string();
          state = State::Query;
        } else if (c == '#') {
          url_.fragment_ = std::string();
          state = State::Fragment;
        } else if (c != kEof) {
          encode_byte(url_.path_.front(), static_cast<unsigned char>(c), Set::C0);
        }
        break;

      case State::Query:
        if (c == '#' || c == kEof) {
          // Dereferencing is valid because each switch to this state first gives `query_` an empty
          // string. Special schemes also have the apostrophe encoded.
          encode(*url_.query_, buffer_, special() ? Set::SpecialQuery : Set::Query);
          buffer_.clear();
          if (c == '#') {
            url_.fragment_ = std::string();
            state = State::Fragment;
          }
        } else {
          buffer_.push_back(static_cast<char>(c));
        }
        break;

      case State::Fragment:
        if (c != kEof) encode_byte(*url_.fragment_, static_cast<unsigned char>(c), Set::Fragment);
        break;
    }
    // Tested after the switch: a state that stepped back at the end has made `p_` smaller than the
    // size, so the loop goes on and the next state sees kEof too.
    if (c == kEof && p_ >= static_cast<std::ptrdiff_t>(in_.size())) break;
  }
  return std::move(url_);
}

namespace {

// Trims C0 controls and spaces at both ends, removes tab and newlines, and
// reads invalid UTF-8 as U+FFFD.
std::string preprocess(std::string_view input) {
  std::size_t begin = 0, end = input.size();
  while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20) --end;
  std::string out;
  out.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) {
    char c = input[i];
    // These go even from inside a component, so a URL wrapped over two lines reads as one. Inner
    // spaces stay and are left to the parser.
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  }
  // Checked last, on the bytes the parser will see, since dropping a line break can join two
  // halves of a character.
  if (!text::is_valid_utf8(out)) out = text::utf8_lossy(out);
  return out;
}

}  // namespace

std::expected<Url, Error> parse(std::string_view input, const Url* base) {
  Parser parser(preprocess(input), base);
  return parser.run();
}

std::expected<Url, Error> parse(std::string_view input, std::string_view base) {
  // The cast selects the pointer overload. The base is parsed without a base of its own, so it
  // must be absolute.
  auto b = parse(base, static_cast<const Url*>(nullptr));
  if (!b) return std::unexpected(b.error());
  // `b` is needed only during this call, because the parser copies what it takes from the base.
  return parse(input, &*b);
}

namespace {

// Where the user-info of `text` lies as [first, last): last is its "@"; an
// empty range when there is none.
std::pair<std::size_t, std::size_t> userinfo_span(std::string_view text) {
  auto at_slash = [&](std::size_t i) { return i < text.size() && (text[i] == '/' || text[i] == '\\'); };
  std::size_t start = 0;
  while (start < text.size() && static_cast<unsigned char>(text[start]) <= 0x20) ++start;
  // A scheme counts only with slashes after it: "user:pass@host" has none.
  std::size_t i = start;
  if (i < text.size() && is_alpha(static_cast<unsigned char>(text[i]))) {
    while (++i < text.size()) {
      const auto c = static_cast<unsigned char>(text[i]);
      if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') break;
    }
    if (i < text.size() && text[i] == ':' && at_slash(i + 1)) {
      start = i + 1;
      while (at_slash(start)) ++start;
    }
  }
  const std::size_t end = std::min(text.find_first_of("/\\?#", start), text.size());
  const std::size_t at = text.substr(0, end).rfind('@');
  if (at == std::string_view::npos || at <= start) return {0, 0};
  return {start, at};
}

}  // namespace

std::string redact_userinfo(std::string_view text) {
  const auto [first, last] = userinfo_span(text);
  if (first == last) return std::string(text);
  return fmt::format("{}***{}", text.substr(0, first), text.substr(last));
}

std::string strip_userinfo(std::string_view text) {
  const auto [first, last] = userinfo_span(text);
  if (first == last) return std::string(text);
  return fmt::format("{}{}", text.substr(0, first), text.substr(last + 1));
}

}  // namespace vorn::url
