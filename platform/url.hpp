// Our WHATWG URL parser: the URL Standard's basic parser (without state
// overrides), its host parser with IPv4 number forms, IPv6 and IDNA through
// ICU's UTS #46 implementation, relative resolution against a base and the
// serialiser. Input is UTF-8; invalid UTF-8 is read as U+FFFD, as a browser
// would read the same bytes.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::url {

// A parse failure with a short, stable description ("empty host",
// "invalid port number", ...).
struct Error {
  std::string message;
};

enum class HostKind : std::uint8_t { None, Domain, Ipv4, Ipv6, Opaque, Empty };

class Url {
 public:
  // The scheme in lower case, without ":".
  const std::string& scheme() const noexcept { return scheme_; }
  bool is_special() const noexcept;
  const std::string& username() const noexcept { return username_; }
  const std::string& password() const noexcept { return password_; }
  HostKind host_kind() const noexcept { return host_kind_; }
  bool has_host() const noexcept { return host_kind_ != HostKind::None; }
  // The serialised host: "example.com", "127.0.0.1", "[::1]"; empty when none.
  std::string host() const;
  // The IPv4 address as a number (only for HostKind::Ipv4).
  std::uint32_t ipv4() const noexcept { return ipv4_; }
  // The eight pieces of an IPv6 address (only for HostKind::Ipv6).
  const std::array<std::uint16_t, 8>& ipv6() const noexcept { return ipv6_; }
  // The explicit port; a scheme's default port is never kept.
  std::optional<std::uint16_t> port() const noexcept { return port_; }
  // The explicit port, else the scheme's default, else nothing.
  std::optional<std::uint16_t> port_or_default() const noexcept;
  bool has_opaque_path() const noexcept { return opaque_path_; }
  // The serialised path ("/a/b", or the opaque path).
  std::string path() const;
  const std::optional<std::string>& query() const noexcept { return query_; }
  const std::optional<std::string>& fragment() const noexcept { return fragment_; }

  void clear_fragment() { fragment_.reset(); }
  // The origin as "scheme://host[:port]" for special schemes other than file;
  // "null" otherwise.
  std::string origin() const;

  // The href.
  std::string serialize(bool exclude_fragment = false) const;

  friend bool operator==(const Url&, const Url&) = default;

 private:
  friend class Parser;
  std::string scheme_;
  std::string username_;
  std::string password_;
  HostKind host_kind_ = HostKind::None;
  std::string host_text_;  // domain or opaque host
  std::uint32_t ipv4_ = 0;
  std::array<std::uint16_t, 8> ipv6_{};
  std::optional<std::uint16_t> port_;
  bool opaque_path_ = false;
  std::vector<std::string> path_;  // one element holding the whole opaque path when opaque
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// Parses `input`, resolving it against `base` when given.
std::expected<Url, Error> parse(std::string_view input, const Url* base = nullptr);
// Parses `input` against a base given as text (the base must parse on its own).
std::expected<Url, Error> parse(std::string_view input, std::string_view base);

// The default port of a special scheme (ftp 21, http and ws 80, https and wss
// 443), else nothing.
std::optional<std::uint16_t> default_port(std::string_view scheme) noexcept;

// The host parser on its own (special-scheme rules): the domain through
// UTS #46 ToASCII, or the IPv4 / IPv6 address, serialised.
std::expected<std::string, Error> parse_host(std::string_view input);

// Domain to ASCII through UTS #46 (non-transitional, CheckHyphens and
// VerifyDnsLength off, CheckBidi and CheckJoiners on).
std::expected<std::string, Error> domain_to_ascii(std::string_view domain);

// The IPv6 serialiser (without brackets): lowercase, longest zero run compressed.
std::string serialize_ipv6(const std::array<std::uint16_t, 8>& pieces);
std::string serialize_ipv4(std::uint32_t address);

// For texts people see (error messages, log lines, events): the URL text
// with its user-info, a name and password or a token before the host's "@",
// replaced by "***": "https://u:p@h/x" gives "https://***@h/x". The text need
// not parse: after an optional scheme and its slashes (either kind), the
// part up to the first "/", "\", "?" or "#" is cut at its last "@", as the
// parser reads it. A text without user-info comes back unchanged.
std::string redact_userinfo(std::string_view text);
// The same text with the user-info and its "@" left out: for an address that
// is kept or shown as a link, where no placeholder belongs.
std::string strip_userinfo(std::string_view text);

}  // namespace vorn::url
