// The YAML typed layer: parses YAML text into an owned value tree with the YAML
// 1.2 core schema, reads records out of it with serde-style messages, and
// renders values back to YAML text.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vorn::yaml {

// 1-based position of a node in the parsed text.
struct Mark {
  std::size_t line = 0;
  std::size_t column = 0;
  friend bool operator==(const Mark&, const Mark&) = default;
};

// A YAML error: the message is complete and is shown to users as it is.
struct Error {
  std::string message;
};

class Value;
using Sequence = std::vector<Value>;
// Entries in file order; duplicate keys are kept here and refused by record readers.
using Mapping = std::vector<std::pair<Value, Value>>;

struct Tagged;
namespace detail {
class TreeBuilder;
}

class Value {
 public:
  enum class Type : std::uint8_t { Null, Bool, Int, Float, String, Sequence, Mapping, Tagged };

  // An integer of the core schema. Non-negative values are stored in `magnitude`
  // with `negative` false; negative values hold their absolute value.
  struct Integer {
    bool negative = false;
    std::uint64_t magnitude = 0;
    friend bool operator==(const Integer&, const Integer&) = default;
  };

  Value() = default;  // null
  static Value null() { return Value(); }
  static Value boolean(bool b);
  static Value integer(std::int64_t v);
  static Value unsigned_integer(std::uint64_t v);
  static Value floating(double v);
  static Value string(std::string s);
  static Value sequence(Sequence items);
  static Value mapping(Mapping entries);
  static Value tagged(std::string tag, Value inner);

  Type type() const noexcept;
  bool is_null() const noexcept { return type() == Type::Null; }
  bool is_number() const noexcept { return type() == Type::Int || type() == Type::Float; }

  std::optional<bool> as_bool() const noexcept;
  std::optional<Integer> as_integer() const noexcept;
  // The integer when it fits; nothing for floats and out-of-range values.
  std::optional<std::int64_t> as_i64() const noexcept;
  std::optional<std::uint64_t> as_u64() const noexcept;
  // The number as a double: floats as they are, integers converted.
  std::optional<double> as_float() const noexcept;
  const std::string* as_string() const noexcept;
  const Sequence* as_sequence() const noexcept;
  const Mapping* as_mapping() const noexcept;
  // For a tagged value: its tag (with the leading "!") and inner value.
  const std::string* tag() const noexcept;
  const Value* tagged_inner() const noexcept;
  // The value with any tags removed.
  const Value& untagged() const noexcept;

  // The first entry of a mapping whose key is the string `key` (tags on the
  // mapping and on its keys are looked through).
  const Value* get(std::string_view key) const noexcept;

  // A scalar as text (tags looked through): a string is itself; another scalar
  // read from YAML text is the text as written (`0x1F`, `1.50`, `~`, or empty
  // for an empty node); a built one is its rendering (`5`, `true`, `null`).
  // Nothing for sequences and mappings.
  std::optional<std::string> scalar_text() const;

  // Where the node started in the parsed text (absent for built values).
  const std::optional<Mark>& mark() const noexcept { return mark_; }
  void set_mark(Mark m) { mark_ = m; }

  // Compares the data, not the marks.
  friend bool operator==(const Value& a, const Value& b);

 private:
  using Data = std::variant<std::monostate, bool, Integer, double, std::string,
                            std::shared_ptr<const Sequence>, std::shared_ptr<const Mapping>,
                            std::shared_ptr<const Tagged>>;
  friend class detail::TreeBuilder;

  Data data_;
  std::optional<Mark> mark_;
  std::optional<std::string> written_;  // a non-string plain scalar as written
};

struct Tagged {
  std::string tag;
  Value value;
};

// Parses one YAML document. Empty text (or only comments) gives null. Plain
// scalars resolve by the YAML 1.2 core schema (null, true/false, integers in
// decimal, 0o octal and 0x hex, floats, .inf, .nan); quoted and block scalars
// are strings. Aliases are refused, and so is more than one document. A C0
// control character other than tab, line feed and carriage return is refused
// ("control character U+0000 is not allowed in YAML at line {} column {}"), and
// so is nesting beyond the reader's depth ("YAML nesting deeper than {} levels
// is not supported").
std::expected<Value, Error> parse(std::string_view text);

// As `parse`, but tells a text without any document (empty, or only comments)
// apart: nothing for it. A bare document marker ("---") is a document holding null.
std::expected<std::optional<Value>, Error> parse_document(std::string_view text);

// The serde-style description of a value's type used in "invalid type" messages,
// for example "string \"x\"", "integer `5`", "floating point `1.5`", "boolean `true`",
// "unit value", "sequence", "map".
std::string describe(const Value& v);

// Renders a value as YAML text with surrounding whitespace removed. Strings that
// would read back as another type (or need quoting) are written quoted.
// Nothing when the value cannot be written out.
std::optional<std::string> render(const Value& v);

// The serde-style list of accepted names used after "expected": "`a`", "`a` or `b`",
// "one of `a`, `b`, `c`". Give at least one name.
std::string one_of(std::initializer_list<std::string_view> names);

// ---- Record reading ---------------------------------------------------------
//
// A MappingReader walks one mapping once, noting every key it is asked about, and
// produces serde-style errors: "missing field `{}`", "duplicate field `{}`",
// "invalid type: {}, expected {}", "unknown variant `{}`, expected {}". Messages
// carry " at line {} column {}" where the offending node has a position, and a
// path prefix ("columns[0]: ") for nested records. The prefix may be given with
// or without its trailing ": ".
class MappingReader {
 public:
  // Fails with "invalid type: {}, expected {}" when `v` (tags removed) is not a
  // mapping. `expected` names what the mapping is, e.g. "struct FrontmatterData".
  static std::expected<MappingReader, Error> open(const Value& v, std::string_view expected,
                                                  std::string path_prefix = {});
  // As above; with `null_as_empty`, a null value reads as an empty mapping.
  static std::expected<MappingReader, Error> open(const Value& v, std::string_view expected,
                                                  std::string path_prefix, bool null_as_empty);

  // The value of `key`; nothing when absent; "duplicate field `key`" when given twice.
  std::expected<const Value*, Error> optional(std::string_view key) const;
  // As `optional`, but "missing field `key`" when absent.
  std::expected<const Value*, Error> required(std::string_view key) const;

  std::expected<std::string, Error> required_string(std::string_view key) const;
  std::expected<std::optional<std::string>, Error> optional_string(std::string_view key) const;
  // Only YAML booleans (true/false); absent or null gives nothing.
  std::expected<std::optional<bool>, Error> optional_bool(std::string_view key) const;

  // Any scalar as its text (Value::scalar_text), for records whose text fields
  // take numbers as written; "invalid type" for sequences and mappings. The
  // optional form gives nothing for an absent key or a null value.
  std::expected<std::string, Error> required_text(std::string_view key) const;
  std::expected<std::optional<std::string>, Error> optional_text(std::string_view key) const;

  // A string that must be one of `variants`; gives its index. Other strings fail
  // with "unknown variant `{}`, expected `a` or `b`" (see `one_of`). The optional
  // form gives nothing for an absent key or a null value.
  std::expected<std::size_t, Error> required_enum(
      std::string_view key, std::initializer_list<std::string_view> variants) const;
  std::expected<std::optional<std::size_t>, Error> optional_enum(
      std::string_view key, std::initializer_list<std::string_view> variants) const;

  // Fails with "unknown field `{}`, expected {}" at the first key (in file order)
  // that is not one of `fields`.
  std::expected<void, Error> deny_unknown_fields(
      std::initializer_list<std::string_view> fields) const;

  // An error located at `node`, with this reader's path prefix.
  Error error_at(const Value& node, std::string message) const;
  Error invalid_type(const Value& node, std::string_view expected) const;

  const Value& value() const noexcept { return *value_; }
  const std::string& path_prefix() const noexcept { return prefix_; }

 private:
  MappingReader(const Value* v, std::string prefix, std::optional<Mark> mark)
      : value_(v), prefix_(std::move(prefix)), mark_(mark) {}
  std::expected<const Value*, Error> present(std::string_view key) const;  // null counts as absent

  const Value* value_;
  std::string prefix_;
  std::optional<Mark> mark_;  // where the mapping (or the null read as one) starts
};

}  // namespace vorn::yaml
