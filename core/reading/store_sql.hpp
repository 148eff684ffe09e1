// Helpers shared by the reading store's source files (not for other modules).
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "core/error.hpp"
#include "platform/sqlite.hpp"

namespace vorn::reading::detail {

inline error::Error db_error(const sqlite::Error& e) { return error::projection(e.message); }
inline std::unexpected<error::Error> db_fail(const sqlite::Error& e) {
  return error::fail(db_error(e));
}
// The same for a failure that is already the core's (for example of connect).
inline std::unexpected<error::Error> db_fail(error::Error e) { return error::fail(std::move(e)); }

inline error::Error not_found(std::string_view id) {
  return error::Error::with_text(error::Kind::ReadingRecordNotFound, std::string(id));
}

// A row was expected and none came back.
inline error::Error no_row() { return error::projection("Query returned no rows"); }

// Binds `var` to the value of `expr` (an SQLite-layer or core result); on
// failure returns from the calling function with the core error.
#define VORN_READING_TRY(var, expr)                       \
  auto var##_r = (expr);                                  \
  if (!var##_r) return ::vorn::reading::detail::db_fail(var##_r.error()); \
  auto& var = *var##_r

// Returns from the calling function when an SQLite-layer status failed.
#define VORN_READING_CHECK(expr)                                             \
  do {                                                                       \
    if (auto vorn_status_ = (expr); !vorn_status_)                           \
      return ::vorn::reading::detail::db_fail(vorn_status_.error());         \
  } while (false)

// Runs `body` inside an IMMEDIATE transaction, committing when it succeeds.
template <class F>
auto in_write_transaction(sqlite::Connection& db, F&& body) -> decltype(body()) {
  auto tx = sqlite::Transaction::begin(db, sqlite::Transaction::Mode::Immediate);
  if (!tx) return db_fail(tx.error());
  auto result = body();
  if (!result) return result;
  if (auto committed = tx->commit(); !committed) return db_fail(committed.error());
  return result;
}

// The ID of the row with exactly this address.
inline error::Result<std::optional<std::string>> id_by_url(sqlite::Connection& db, std::string_view url) {
  VORN_READING_TRY(st, db.prepare("SELECT id FROM articles WHERE url = ?1"));
  VORN_READING_CHECK(st.bind_text(1, url));
  VORN_READING_TRY(step, st.step());
  if (step == sqlite::Step::Done) return std::optional<std::string>();
  VORN_READING_TRY(id, st.column_text(0));
  return std::optional<std::string>(std::move(id));
}

// Runs `insert` (a status) in one IMMEDIATE transaction unless a row of `url`
// is there already, so that of two callers saving one address, in one
// process or two, the later finds the earlier's row instead of failing on
// the unique address. The ID of the row that was there; nothing when
// `insert` ran.
template <class F>
error::Result<std::optional<std::string>> insert_unless_saved(sqlite::Connection& db, std::string_view url,
                                                              F&& insert) {
  return in_write_transaction(db, [&]() -> error::Result<std::optional<std::string>> {
    VORN_READING_TRY(known, id_by_url(db, url));
    if (known) return std::move(known);
    if (auto inserted = insert(); !inserted) return error::fail(std::move(inserted.error()));
    return std::optional<std::string>();
  });
}

// An INTEGER column read into an unsigned 32-bit field.
inline error::Result<std::uint32_t> column_u32(const sqlite::Statement& s, int index) {
  auto v = s.column_int(index);
  if (!v) return db_fail(v.error());
  if (*v < 0 || *v > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())) {
    return error::fail(error::projection(
        fmt::format("Integer {} out of range at index {}", *v, index)));
  }
  return static_cast<std::uint32_t>(*v);
}

}  // namespace vorn::reading::detail
