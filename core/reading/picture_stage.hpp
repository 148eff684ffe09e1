// How a save brings pictures into an article's images folder so that a save
// cut short (a failure, the process's exit, a SIGKILL) leaves nothing behind
// and never shows one row's text with another save's pictures. For the reading
// store's own source files.
//
// A save marks itself before it writes a picture: an empty file
// images/.{id}.vorn-stage-{pid}-{n} beside the article folders. It writes its
// pictures straight into the article's folder: under the plain stems (1, 2,
// ..., cover) when it made the folder itself, else under stems with a prefix
// of its own, so the files the stored row refers to stay untouched until the
// row changes. The row is the switch: once it is written, `committed` removes
// the files the row referred to before and no longer does; a save that writes
// no row removes what it wrote. The marker goes last. A save killed at any
// point therefore leaves its marker, and the next start
// (`ReadingStore::sweep_unfinished_saves`) settles that folder by its row:
// the files the row does not refer to go, and a folder without a row goes
// whole.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/reading/store.hpp"

namespace vorn::reading::detail {

using Names = std::set<std::string, std::less<>>;

// The picture files a row refers to: its cover file, every src="images/{name}"
// of its HTML and every "(images/{name}" of its Markdown. Only single plain
// file names count.
Names referenced_pictures(const std::optional<std::string>& cover_file, std::string_view html,
                          std::string_view markdown = {});

// What the row of `id` refers to, read on `db`; nothing when there is no row.
error::Result<std::optional<Names>> stored_pictures(sqlite::Connection& db, std::string_view id);

class PictureStage {
 public:
  // Marks the save and makes the folder when it is missing. A stage that
  // could not be marked is not ready: the save then keeps every picture's
  // address and writes no file.
  PictureStage(const ReadingStore& store, std::string_view id);
  // Removes what the save wrote unless it was committed (see above).
  ~PictureStage();
  PictureStage(const PictureStage&) = delete;
  PictureStage& operator=(const PictureStage&) = delete;

  bool ready() const noexcept { return !marker_.empty(); }
  const std::filesystem::path& dir() const noexcept { return dir_; }
  // "" in a folder the stage made, else a prefix no other save uses.
  const std::string& stem_prefix() const noexcept { return prefix_; }

  // The files the new row refers to; those that were not in the folder when
  // the stage began are the save's own.
  void wrote(Names names) { wrote_ = std::move(names); }
  // The new row is in place: removes the files of `replaced` (what the row
  // referred to before) that it no longer refers to, then the marker.
  void committed(const Names& replaced);
  // The row is gone: the folder goes whole (no row refers to it any more).
  void row_gone();

 private:
  void finish() noexcept;

  std::filesystem::path dir_;
  std::filesystem::path marker_;
  std::string prefix_;
  Names before_;  // the folder's files when the stage began
  Names wrote_;
  bool made_folder_ = false;
  bool settled_ = false;
};

}  // namespace vorn::reading::detail
