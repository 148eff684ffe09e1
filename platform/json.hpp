// The one JSON layer of the program: a streaming writer, an ordered DOM with
// source positions, a strict RFC 8259 reader, and typed record readers whose
// messages follow serde / serde_json word for word, so that files and payloads
// written or checked by other tools get the same texts from us.
//
// Writing
//   std::string out;
//   json::Writer w(out);                      // compact; Writer::Style::Pretty for 2-space
//   w.begin_object().key("version").unsigned_integer(3).key("at").string(at).end_object();
//
// Reading a record
//   auto doc = json::parse(text);             // std::expected<Value, Error>
//   if (!doc) return fail(doc.error().display());
//   auto rec = json::ObjectReader::open(*doc, "struct HistoryEntry");
//   if (!rec) ...;
//   auto version = rec->required<std::uint64_t>("version");
//   auto title   = rec->optional<std::string>("title");
//   if (auto done = rec->finish(); !done) ... done.error().display() ...
//
// Positions are serde_json's: line is 1-based; column is the 1-based byte
// column of the last byte read when the error was found (0 right after a line
// feed). A column therefore counts bytes, not characters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <concepts>
#include <expected>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace vorn::json {

// ---- Errors -------------------------------------------------------------------

struct Position {
  std::size_t line = 0;    // 1-based; 0 = no position (a value built in code)
  std::size_t column = 0;  // 1-based byte column; 0 = just after a line feed
  friend bool operator==(const Position&, const Position&) = default;
};

// A syntax error of the reader or a record reader's error.
struct Error {
  std::string message;     // without the position, e.g. "missing field `at`"
  std::size_t line = 0;    // 0 when the error has no position
  std::size_t column = 0;

  // The message followed by " at line {} column {}" when the error has a
  // position (line != 0); the message alone otherwise.
  std::string display() const;

  friend bool operator==(const Error&, const Error&) = default;
};

// ---- Values -------------------------------------------------------------------

class Value;
struct Member;
using Array = std::vector<Value>;
// Members in text order. Duplicate keys are kept here (record readers refuse them).
using Object = std::vector<Member>;

class Value {
 public:
  // As serde_json keeps numbers: UInt holds every integer >= 0, Int only
  // negative integers, Float everything with a fraction or exponent and the
  // integers outside the 64-bit ranges (and "-0", which reads as -0.0).
  enum class Type : std::uint8_t { Null, Bool, UInt, Int, Float, String, Array, Object };

  // The special members are defined after Member is complete (below), as the
  // variant needs it.
  Value() noexcept;  // null
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();
  static Value null() { return Value(); }
  static Value boolean(bool b);
  static Value integer(std::int64_t v);  // stored as UInt when v >= 0
  static Value unsigned_integer(std::uint64_t v);
  static Value floating(double v);       // NaN and infinities are written as null
  static Value string(std::string s);
  // (Overloads rather than default arguments: Member is still incomplete here.)
  static Value array();
  static Value array(Array items);
  static Value object();
  static Value object(Object members);

  Type type() const noexcept { return static_cast<Type>(data_.index()); }
  bool is_null() const noexcept { return type() == Type::Null; }
  bool is_bool() const noexcept { return type() == Type::Bool; }
  bool is_integer() const noexcept { return type() == Type::UInt || type() == Type::Int; }
  bool is_number() const noexcept { return is_integer() || type() == Type::Float; }
  bool is_string() const noexcept { return type() == Type::String; }
  bool is_array() const noexcept { return type() == Type::Array; }
  bool is_object() const noexcept { return type() == Type::Object; }

  std::optional<bool> as_bool() const noexcept;
  // Integers only (no floats), when they fit the type.
  std::optional<std::int64_t> as_i64() const noexcept;
  std::optional<std::uint64_t> as_u64() const noexcept;
  // Any number, integers converted.
  std::optional<double> as_double() const noexcept;
  const std::string* as_string() const noexcept;
  const Array* as_array() const noexcept;
  Array* as_array() noexcept;
  const Object* as_object() const noexcept;
  Object* as_object() noexcept;

  // Object access: the first member named `key` (nullptr when absent or not an object).
  const Value* find(std::string_view key) const noexcept;
  Value* find(std::string_view key) noexcept;
  // Object building: replaces the first member named `key` or appends it.
  // The value must be an object.
  void set(std::string_view key, Value v);
  // Appends a member (duplicates allowed). The value must be an object.
  void push_member(std::string key, Value v);
  // Appends an element. The value must be an array.
  void push_back(Value v);

  // Where the value lies in the parsed text: `begin` is the position of its
  // first byte, `end` that of its last byte. Both {0,0} for built values.
  Position begin() const noexcept { return begin_; }
  Position end() const noexcept { return end_; }
  void set_span(Position begin, Position end) noexcept { begin_ = begin; end_ = end; }

  // Structural equality; positions are ignored, numbers compare by kind and value
  // (1 and 1.0 differ), object members compare in order.
  friend bool operator==(const Value& a, const Value& b);

 private:
  using Data = std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double,
                            std::string, Array, Object>;
  Data data_;
  Position begin_;
  Position end_;
};

struct Member {
  std::string key;
  Value value;
  // Position after the key and the white space behind it (where serde_json
  // reports an unknown or duplicate field).
  Position key_end;
  friend bool operator==(const Member& a, const Member& b) {
    return a.key == b.key && a.value == b.value;
  }
};

inline Value::Value() noexcept = default;
inline Value::Value(const Value&) = default;
inline Value::Value(Value&&) noexcept = default;
inline Value& Value::operator=(const Value&) = default;
inline Value& Value::operator=(Value&&) noexcept = default;
inline Value::~Value() = default;


// ---- Reading text -------------------------------------------------------------

struct ParseOptions {
  // Containers may nest at most max_depth - 1 deep; the next one fails with
  // "recursion limit exceeded" (serde_json's limit: 128).
  std::size_t max_depth = 128;
};

// Reads exactly one JSON value (RFC 8259), white space (space, tab, LF, CR)
// allowed around it. Refused, with serde_json's messages: comments, trailing
// commas, leading zeros, NaN/Infinity, a byte order mark, control characters
// inside strings, bad escapes, lone surrogates ("lone leading surrogate in hex
// escape", "unexpected end of hex escape"), invalid UTF-8 inside strings
// ("invalid unicode code point", at the closing quote), numbers whose value
// overflows a double ("number out of range"), and trailing text ("trailing
// characters"). Duplicate keys are kept in the DOM.
std::expected<Value, Error> parse(std::string_view text, ParseOptions options = {});

// ---- Writing text -------------------------------------------------------------

// Streaming writer appending to a string. Keys come out in the order written.
// Compact: no white space at all. Pretty: serde_json's PrettyFormatter: one
// member or element per line, two spaces per level, ": " after keys, "[]" and
// "{}" for empty containers, no line feed after the last bracket.
//
// Strings: `"` `\` and the control characters \b \t \n \f \r get their short
// escapes, the other bytes below 0x20 become \u00xx (lowercase hex); "/", DEL
// and every non-ASCII character (U+2028/U+2029 included) are written as they
// are. Invalid UTF-8 is replaced, one U+FFFD per maximal invalid sequence (as
// lossy UTF-8 decoding does), so the output is always valid UTF-8.
//
// Misuse (a value where a key is due, unbalanced ends) is a programming error
// and asserts in debug builds.
class Writer {
 public:
  enum class Style : std::uint8_t { Compact, Pretty };

  explicit Writer(std::string& out, Style style = Style::Compact);

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view k);

  Writer& string(std::string_view s);
  Writer& integer(std::int64_t v);
  Writer& unsigned_integer(std::uint64_t v);
  // Shortest round-trip form as serde_json writes it: 1.0, 0.1, 1e21, 1.5e-7,
  // -0.0. NaN and infinities are written as null.
  Writer& floating(double v);
  Writer& boolean(bool v);
  Writer& null();
  // Pre-encoded JSON placed as one value, unchanged.
  Writer& raw(std::string_view json);
  // A DOM value (in the writer's style, indented to the current level).
  Writer& value(const Value& v);

  // Shorthands: key followed by a value.
  Writer& field(std::string_view k, std::string_view s) { return key(k).string(s); }
  Writer& field(std::string_view k, const char* s) { return key(k).string(s); }
  Writer& field(std::string_view k, const std::string& s) { return key(k).string(s); }
  Writer& field(std::string_view k, bool b) { return key(k).boolean(b); }
  template <std::integral I>
    requires(!std::same_as<I, bool>)
  Writer& field(std::string_view k, I v) {
    if constexpr (std::is_signed_v<I>) {
      return key(k).integer(v);
    } else {
      return key(k).unsigned_integer(v);
    }
  }
  Writer& field(std::string_view k, double v) { return key(k).floating(v); }
  // The value, or null when there is none.
  template <class T>
  Writer& field(std::string_view k, const std::optional<T>& v) {
    if (!v) return key(k).null();
    return field(k, *v);
  }

  // True when every container opened has been closed and one value was written.
  bool complete() const noexcept;

 private:
  void before_value();
  void newline_indent();
  struct Level {
    bool object;
    bool empty;
  };
  std::string* out_;
  Style style_;
  std::vector<Level> stack_;
  bool after_key_ = false;
  bool done_ = false;
};

// The whole value as text, compact or pretty as with Writer.
std::string write(const Value& v, bool pretty = false);

// Appends `s` as a quoted JSON string (escapes as Writer documents).
void append_quoted(std::string& out, std::string_view s);
// Appends the serde_json form of a finite double (1.0, 1e21, ...); "NaN",
// "inf" and "-inf" for the others (message use; the writer writes null).
void append_double(std::string& out, double v);
std::string format_double(double v);

// ---- Record reading (serde's messages) --------------------------------------

// Order in which a record reader visits an object's members, which decides
// which of several faults is reported.
enum class MemberOrder : std::uint8_t {
  Text,    // as written (reading a record from JSON text)
  Sorted,  // ascending key bytes (reading from an already decoded argument map)
};

// The members of an object (none for other values) in the given visiting order;
// for readers that walk an object themselves (tagged unions).
std::vector<const Member*> members_in_order(const Value& object, MemberOrder order);

struct ReadOptions {
  // Append " at line {} column {}" (where serde_json puts it) to record errors.
  bool positions = true;
  MemberOrder order = MemberOrder::Text;
};

// serde's description of an unexpected value: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"a\\\"b\"" (the text as
// Rust's debug form prints it), "sequence", "map".
std::string unexpected(const Value& v);

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`" (empty list: empty text).
std::string one_of(std::span<const std::string_view> names);

// Where serde_json reports a problem with `v`: the end of a scalar, the byte
// before the opening bracket of an array or object.
Position error_position(const Value& v);

// Message builders. Each positioned at `where` when options.positions is set.
Error error_at(std::string message, Position where, const ReadOptions& options);
Error invalid_type(const Value& v, std::string_view expected, const ReadOptions& options);
Error invalid_value(const Value& v, std::string_view expected, const ReadOptions& options);
// "invalid length {}, expected {}".
std::string invalid_length_message(std::size_t length, std::string_view expected);
std::string missing_field_message(std::string_view field);
std::string duplicate_field_message(std::string_view field);
// "unknown field `x`, expected ..." or "unknown field `x`, there are no fields".
std::string unknown_field_message(std::string_view field, std::span<const std::string_view> expected);
// "unknown variant `x`, expected ..." or "unknown variant `x`, there are no variants".
std::string unknown_variant_message(std::string_view variant,
                                    std::span<const std::string_view> expected);

// Typed conversion of one value, as serde deserializes the Rust type:
//   std::string         "a string"
//   bool                "a boolean"
//   std::int64_t, ...   "i64", "i32", "i16", "i8"   (out of range: invalid value)
//   std::uint64_t, ...  "u64", "u32", "u16", "u8"   (negative or too large: invalid value)
//   double              "f64" (integers accepted)
//   const Value*        any value, never fails
// A float for an integer type is an invalid type ("floating point `40.5`").
template <class T>
concept Readable =
    std::same_as<T, std::string> || std::same_as<T, bool> || std::same_as<T, double> ||
    std::same_as<T, const Value*> ||
    (std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
     !std::same_as<T, char8_t> && !std::same_as<T, char16_t> && !std::same_as<T, char32_t> &&
     !std::same_as<T, wchar_t>);

template <Readable T>
std::expected<T, Error> read(const Value& v, const ReadOptions& options = {});

// A sequence of T ("a sequence" when not an array; elements converted in order).
template <Readable T>
std::expected<std::vector<T>, Error> read_array(const Value& v, const ReadOptions& options = {});

// A unit variant given as a string: its index in `names`; a string naming no
// variant: "unknown variant `x`, expected one of `a`, `b`, `c`"; any other value:
// "invalid type: {}, expected {}" with `expected_kind` ("variant identifier").
std::expected<std::size_t, Error> read_variant(const Value& v, std::span<const std::string_view> names,
                                               const ReadOptions& options = {},
                                               std::string_view expected_kind = "variant identifier");

// Reads the members of one object as serde's derived struct reader does. Ask
// for every field of the record (in declaration order), then call finish().
// Each request returns at once; faults are collected and finish() reports the
// one serde would: the first fault in member order (a wrong type, the second
// occurrence of a field, an unknown field when denied), else the first missing
// required field in request order. Values returned after a fault are
// placeholders: use them only when finish() succeeds.
class ObjectReader {
 public:
  // `v` must outlive the reader. Not an object: "invalid type: {}, expected {}"
  // with `expecting` (e.g. "struct AiRecord"). A caller that also accepts the
  // array form checks is_array() first and uses ArrayReader.
  static std::expected<ObjectReader, Error> open(const Value& v, std::string_view expecting,
                                                 ReadOptions options = {});

  // Refuse members that no request names: "unknown field `x`, expected ...",
  // listing the requested names in request order.
  ObjectReader& deny_unknown_fields() {
    deny_unknown_ = true;
    return *this;
  }

  // Must be present (null is a wrong type for everything but const Value*).
  template <Readable T>
  T required(std::string_view key);
  // Absent or null: nullopt.
  template <Readable T>
  std::optional<T> optional(std::string_view key);
  // Absent: `fallback`; present: must be a T (null is a wrong type), as serde's
  // #[serde(default)].
  template <Readable T>
  T or_default(std::string_view key, T fallback);

  // The same with a reader of your own (nested records, arrays, enums):
  // read(const Value&) -> std::expected<U, Error>. Its error is ranked at the
  // member, so nested faults are ordered as serde orders them.
  template <class F>
  auto required_with(std::string_view key, F&& read) ->
      typename std::invoke_result_t<F&, const Value&>::value_type;
  template <class F>
  auto optional_with(std::string_view key, F&& read)
      -> std::optional<typename std::invoke_result_t<F&, const Value&>::value_type>;

  // Declares a field handled elsewhere: counts as known and is checked for
  // duplicates; its value is not read.
  void known(std::string_view key);

  // The first fault as described above, or success.
  [[nodiscard]] std::expected<void, Error> finish();
  // A fault has been collected already.
  bool failed() const noexcept { return fault_.has_value(); }

  const Value& value() const noexcept { return *value_; }
  const ReadOptions& options() const noexcept { return options_; }

 private:
  ObjectReader(const Value* v, ReadOptions options);

  // Registers `key` and returns the member to read (nullptr when absent);
  // records a duplicate fault.
  const Value* lookup(std::string_view key, std::size_t* rank);
  void fault(std::size_t rank, Error e);
  void missing(std::string_view key);

  const Value* value_;
  const Object* object_;
  ReadOptions options_;
  bool deny_unknown_ = false;
  std::vector<std::size_t> rank_;       // member index -> visiting order
  std::vector<std::string> requested_;  // field names, request order
  std::vector<bool> claimed_;           // member index -> named by a request
  std::size_t missing_count_ = 0;
  struct Fault {
    std::size_t rank;
    Error error;
  };
  std::optional<Fault> fault_;
};

// The array form of a record or tuple: elements read in order.
class ArrayReader {
 public:
  // `v` must be an array and outlive the reader.
  explicit ArrayReader(const Value& v, ReadOptions options = {});

  std::size_t size() const noexcept { return items_->size(); }
  std::size_t position() const noexcept { return next_; }
  bool at_end() const noexcept { return next_ >= items_->size(); }

  // The next element as T; none left: "invalid length {n}, expected {expecting}",
  // n being the number of elements read so far.
  template <Readable T>
  std::expected<T, Error> next(std::string_view expecting);
  // The next element, or nullopt when none is left (trailing optional fields).
  // A null element reads as nullopt too.
  template <Readable T>
  std::expected<std::optional<T>, Error> next_optional();
  // The next element with a reader of your own, or "invalid length" as next().
  template <class F>
  auto next_with(std::string_view expecting, F&& read) -> std::invoke_result_t<F&, const Value&>;
  // Elements left over: "invalid length {size}, expected {expecting}"
  // (serde_json says "fewer elements in array").
  std::expected<void, Error> finish(std::string_view expecting = "fewer elements in array") const;

  const Value& value() const noexcept { return *value_; }
  const ReadOptions& options() const noexcept { return options_; }

 private:
  Error length_error(std::size_t n, std::string_view expecting) const;
  const Value* value_;
  const Array* items_;
  ReadOptions options_;
  std::size_t next_ = 0;
};

// ---- Template definitions -----------------------------------------------------

namespace detail {
std::expected<std::int64_t, Error> read_signed(const Value& v, std::int64_t min, std::int64_t max,
                                               std::string_view expected, const ReadOptions& o);
std::expected<std::uint64_t, Error> read_unsigned(const Value& v, std::uint64_t max,
                                                  std::string_view expected, const ReadOptions& o);
std::expected<std::string, Error> read_string(const Value& v, const ReadOptions& o);
std::expected<bool, Error> read_bool(const Value& v, const ReadOptions& o);
std::expected<double, Error> read_double(const Value& v, const ReadOptions& o);

template <class T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_signed_v<T>) {
    if constexpr (sizeof(T) == 1) return "i8";
    else if constexpr (sizeof(T) == 2) return "i16";
    else if constexpr (sizeof(T) == 4) return "i32";
    else return "i64";
  } else {
    if constexpr (sizeof(T) == 1) return "u8";
    else if constexpr (sizeof(T) == 2) return "u16";
    else if constexpr (sizeof(T) == 4) return "u32";
    else return "u64";
  }
}
}  // namespace detail

template <Readable T>
std::expected<T, Error> read(const Value& v, const ReadOptions& options) {
  if constexpr (std::same_as<T, const Value*>) {
    return &v;
  } else if constexpr (std::same_as<T, std::string>) {
    return detail::read_string(v, options);
  } else if constexpr (std::same_as<T, bool>) {
    return detail::read_bool(v, options);
  } else if constexpr (std::same_as<T, double>) {
    return detail::read_double(v, options);
  } else if constexpr (std::is_signed_v<T>) {
    auto r = detail::read_signed(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                 detail::integer_name<T>(), options);
    if (!r) return std::unexpected(std::move(r.error()));
    return static_cast<T>(*r);
  } else {
    auto r = detail::read_unsigned(v, std::numeric_limits<T>::max(), detail::integer_name<T>(), options);
    if (!r) return std::unexpected(std::move(r.error()));
    return static_cast<T>(*r);
  }
}

template <Readable T>
std::expected<std::vector<T>, Error> read_array(const Value& v, const ReadOptions& options) {
  const Array* items = v.as_array();
  if (items == nullptr) return std::unexpected(invalid_type(v, "a sequence", options));
  std::vector<T> out;
  out.reserve(items->size());
  for (const Value& item : *items) {
    auto r = read<T>(item, options);
    if (!r) return std::unexpected(std::move(r.error()));
    out.push_back(std::move(*r));
  }
  return out;
}

template <Readable T>
T ObjectReader::required(std::string_view key) {
  return required_with(key, [this](const Value& v) { return read<T>(v, options_); });
}

template <Readable T>
std::optional<T> ObjectReader::optional(std::string_view key) {
  return optional_with(key, [this](const Value& v) { return read<T>(v, options_); });
}

template <Readable T>
T ObjectReader::or_default(std::string_view key, T fallback) {
  std::size_t rank = 0;
  const Value* v = lookup(key, &rank);
  if (v == nullptr) return fallback;
  auto r = read<T>(*v, options_);
  if (!r) {
    fault(rank, std::move(r.error()));
    return fallback;
  }
  return std::move(*r);
}

template <class F>
auto ObjectReader::required_with(std::string_view key, F&& read_fn)
    -> typename std::invoke_result_t<F&, const Value&>::value_type {
  using U = typename std::invoke_result_t<F&, const Value&>::value_type;
  std::size_t rank = 0;
  const Value* v = lookup(key, &rank);
  if (v == nullptr) {
    missing(key);
    return U{};
  }
  auto r = read_fn(*v);
  if (!r) {
    fault(rank, std::move(r.error()));
    return U{};
  }
  return std::move(*r);
}

template <class F>
auto ObjectReader::optional_with(std::string_view key, F&& read_fn)
    -> std::optional<typename std::invoke_result_t<F&, const Value&>::value_type> {
  std::size_t rank = 0;
  const Value* v = lookup(key, &rank);
  if (v == nullptr || v->is_null()) return std::nullopt;
  auto r = read_fn(*v);
  if (!r) {
    fault(rank, std::move(r.error()));
    return std::nullopt;
  }
  return std::move(*r);
}

template <Readable T>
std::expected<T, Error> ArrayReader::next(std::string_view expecting) {
  if (at_end()) return std::unexpected(length_error(next_, expecting));
  return read<T>((*items_)[next_++], options_);
}

template <Readable T>
std::expected<std::optional<T>, Error> ArrayReader::next_optional() {
  if (at_end()) return std::optional<T>();
  const Value& v = (*items_)[next_++];
  if (v.is_null()) return std::optional<T>();
  auto r = read<T>(v, options_);
  if (!r) return std::unexpected(std::move(r.error()));
  return std::optional<T>(std::move(*r));
}

template <class F>
auto ArrayReader::next_with(std::string_view expecting, F&& read_fn)
    -> std::invoke_result_t<F&, const Value&> {
  if (at_end()) return std::unexpected(length_error(next_, expecting));
  return read_fn((*items_)[next_++]);
}

}  // namespace vorn::json
