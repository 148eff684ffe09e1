// The YAML typed layer: parses YAML text into an owned value tree with the YAML
// 1.2 core schema, reads records out of it with serde-style messages, and
// renders values back to YAML text.
#pragma once

#include <cstdint>
#include <expected>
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
  std::optional<double> as_float() const noexcept;
  const std::string* as_string() const noexcept;
  const Sequence* as_sequence() const noexcept;
  const Mapping* as_mapping() const noexcept;
  // For a tagged value: its tag (with the leading "!") and inner value.
  const std::string* tag() const noexcept;
  const Value* tagged_inner() const noexcept;
  // The value with any tags removed.
  const Value& untagged() const noexcept;

  // The first entry of a mapping whose key is the string `key`.
  const Value* get(std::string_view key) const noexcept;

  // Where the node started in the parsed text (absent for built values).
  const std::optional<Mark>& mark() const noexcept { return mark_; }
  void set_mark(Mark m) { mark_ = m; }

  // Compares the data, not the marks.
  friend bool operator==(const Value& a, const Value& b);

 private:
  using Data = std::variant<std::monostate, bool, Integer, double, std::string,
                            std::shared_ptr<const Sequence>, std::shared_ptr<const Mapping>,
                            std::shared_ptr<const Tagged>>;
  Data data_;
  std::optional<Mark> mark_;
};

struct Tagged {
  std::string tag;
  Value value;
};

// Parses one YAML document. Empty text (or only comments) gives null. Plain
// scalars resolve by the YAML 1.2 core schema (null, true/false, integers in
// decimal, 0o octal and 0x hex, floats, .inf, .nan); quoted and block scalars
// are strings. Aliases are refused, and so is more than one document.
std::expected<Value, Error> parse(std::string_view text);

// The serde-style description of a value's type used in "invalid type" messages,
// for example "string \"x\"", "integer `5`", "floating point `1.5`", "boolean `true`",
// "unit value", "sequence", "map".
std::string describe(const Value& v);

// Renders a value as YAML text with surrounding whitespace removed. Strings that
// would read back as another type (or need quoting) are written quoted.
// Nothing when the value cannot be written out.
std::optional<std::string> render(const Value& v);

// ---- Record reading ---------------------------------------------------------
//
// A MappingReader walks one mapping once, noting every key it is asked about, and
// produces serde-style errors: "missing field `{}`", "duplicate field `{}`",
// "invalid type: {}, expected {}", "unknown variant `{}`, expected {}". Messages
// carry " at line {} column {}" where the offending node has a position, and a
// path prefix ("columns[0]: ") for nested records.
class MappingReader {
 public:
  // Fails with "invalid type: {}, expected {}" when `v` (tags removed) is not a
  // mapping. `expected` names what the mapping is, e.g. "struct FrontmatterData".
  static std::expected<MappingReader, Error> open(const Value& v, std::string_view expected,
                                                  std::string path_prefix = {});

  // The value of `key`; nothing when absent; "duplicate field `key`" when given twice.
  std::expected<const Value*, Error> optional(std::string_view key) const;
  // As `optional`, but "missing field `key`" when absent.
  std::expected<const Value*, Error> required(std::string_view key) const;

  std::expected<std::string, Error> required_string(std::string_view key) const;
  std::expected<std::optional<std::string>, Error> optional_string(std::string_view key) const;
  std::expected<std::optional<bool>, Error> optional_bool(std::string_view key) const;

  // An error located at `node`, with this reader's path prefix.
  Error error_at(const Value& node, std::string message) const;
  Error invalid_type(const Value& node, std::string_view expected) const;

  const Value& value() const noexcept { return *value_; }
  const std::string& path_prefix() const noexcept { return prefix_; }

 private:
  MappingReader(const Value* v, std::string prefix) : value_(v), prefix_(std::move(prefix)) {}
  const Value* value_;
  std::string prefix_;
};

}  // namespace vorn::yaml
