#include "core/reading/picture_stage.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/fsio.hpp"
#include "core/reading/article_id.hpp"
#include "core/reading/store_sql.hpp"

namespace vorn::reading {

namespace fs = std::filesystem;
using detail::Names;

namespace {

constexpr std::string_view kMarkerWord = ".vorn-stage-";
// No save runs this long: a marker older than this is a dead process's, even
// when its process number has been given to another process since.
constexpr std::chrono::hours kStageLifetime{1};
// A folder without row and without marker is left alone while it is younger
// than this (a save by a build that did not mark its saves).
constexpr std::chrono::minutes kLeftoverAge{10};

std::atomic<unsigned> g_next_marker{0};

// Every entry name of a folder; none when it cannot be read.
Names entries(const fs::path& dir) {
  Names names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.insert(it->path().filename().string());
  }
  return names;
}

void remove_quietly(const fs::path& path) noexcept {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

// Appends the names of `text` that follow `open` up to one of `ends`.
void collect(std::string_view text, std::string_view open, std::string_view ends, Names& out) {
  for (std::size_t pos = text.find(open); pos != std::string_view::npos; pos = text.find(open, pos)) {
    pos += open.size();
    const std::size_t end = text.find_first_of(ends, pos);
    if (end == std::string_view::npos) break;
    std::string name(text.substr(pos, end - pos));
    if (is_safe_path_name(name)) out.insert(std::move(name));
  }
}

struct Marker {
  std::string id;
  fs::path path;
  bool live = false;
};

// A marker's article ID and whether its save may still be running; nothing
// for any other name.
std::optional<Marker> read_marker(const fs::path& images, const std::string& name) {
  if (!name.starts_with('.')) return std::nullopt;
  const auto word = name.rfind(kMarkerWord);
  if (word == std::string::npos || word < 2) return std::nullopt;
  Marker m{name.substr(1, word - 1), images / name, false};
  const std::string_view rest = std::string_view(name).substr(word + kMarkerWord.size());
  const auto dash = rest.find('-');
  long long pid = 0;
  const auto digits = rest.substr(0, dash);
  for (const char c : digits) {
    if (c < '0' || c > '9' || pid > 4'000'000'000LL) return m;  // not ours to judge: dead
    pid = pid * 10 + (c - '0');
  }
  if (digits.empty() || pid <= 0) return m;
  struct stat info{};
  if (::lstat(m.path.c_str(), &info) != 0) return m;
  const auto age = std::chrono::system_clock::now() - std::chrono::system_clock::from_time_t(info.st_mtime);
  const bool running = ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
  m.live = running && age < kStageLifetime;
  return m;
}

// The markers under images/, by article ID.
std::map<std::string, std::vector<Marker>, std::less<>> markers(const fs::path& images) {
  std::map<std::string, std::vector<Marker>, std::less<>> out;
  for (const std::string& name : entries(images)) {
    if (auto m = read_marker(images, name)) out[m->id].push_back(std::move(*m));
  }
  return out;
}

bool any_live(const std::vector<Marker>& marks) {
  for (const Marker& m : marks) {
    if (m.live) return true;
  }
  return false;
}

bool young(const fs::path& path) {
  struct stat info{};
  if (::lstat(path.c_str(), &info) != 0) return true;
  const auto age = std::chrono::system_clock::now() - std::chrono::system_clock::from_time_t(info.st_mtime);
  return age < kLeftoverAge;
}

}  // namespace

namespace detail {

error::Result<std::optional<Names>> stored_pictures(sqlite::Connection& db, std::string_view id) {
  VORN_READING_TRY(st, db.prepare("SELECT cover_file, content_html, markdown FROM articles WHERE id = ?1"));
  VORN_READING_CHECK(st.bind_text(1, id));
  VORN_READING_TRY(step, st.step());
  if (step == sqlite::Step::Done) return std::optional<Names>();
  VORN_READING_TRY(cover, st.column_optional_text(0));
  VORN_READING_TRY(html, st.column_text(1));
  VORN_READING_TRY(markdown, st.column_optional_text(2));
  return std::optional<Names>(referenced_pictures(cover, html, markdown.value_or("")));
}

Names referenced_pictures(const std::optional<std::string>& cover_file, std::string_view html,
                          std::string_view markdown) {
  Names names;
  if (cover_file && is_safe_path_name(*cover_file)) names.insert(*cover_file);
  collect(html, "src=\"images/", "\"", names);
  collect(markdown, "(images/", ") \t\n", names);
  return names;
}

PictureStage::PictureStage(const ReadingStore& store, std::string_view id) {
  auto dir = store.checked_image_dir(id);
  if (!dir) return;
  std::error_code ec;
  // Anything but a real folder in the folder's place is never written through.
  if (const auto status = fs::symlink_status(*dir, ec); fs::exists(status) && !fs::is_directory(status)) return;
  dir_ = std::move(*dir);
  const fs::path images = dir_.parent_path();
  fs::create_directories(images, ec);
  if (ec) return;
  for (;;) {
    fs::path marker = images / fmt::format(".{}{}{}-{}", id, kMarkerWord, ::getpid(), g_next_marker.fetch_add(1));
    const int fd = fsio::open_retry(marker, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      marker_ = std::move(marker);
      break;
    }
    if (errno != EEXIST) return;
  }
  if (::mkdir(dir_.c_str(), 0777) == 0) {
    made_folder_ = true;
  } else if (errno == EEXIST) {
    before_ = entries(dir_);
    // Letters and digits of a fresh ID: no two saves pick the same one.
    prefix_ = new_article_id().substr(1, 6) + "-";
  } else {
    finish();
  }
}

PictureStage::~PictureStage() {
  if (settled_ || !ready()) return;
  for (const std::string& name : wrote_) {
    if (!before_.contains(name)) remove_quietly(dir_ / name);
  }
  if (made_folder_) {
    // Empty unless another save of the same article writes there too.
    std::error_code ignored;
    fs::remove(dir_, ignored);
  }
  finish();
}

void PictureStage::committed(const Names& replaced) {
  // Also when the stage could not be marked: the row no longer refers to them.
  if (dir_.empty()) return;
  for (const std::string& name : replaced) {
    if (!wrote_.contains(name)) remove_quietly(dir_ / name);
  }
  finish();
}

void PictureStage::row_gone() {
  if (!ready()) return;
  remove_quietly(dir_);
  finish();
}

void PictureStage::finish() noexcept {
  settled_ = true;
  if (marker_.empty()) return;
  std::error_code ignored;
  fs::remove(marker_, ignored);
  marker_.clear();
}

}  // namespace detail

error::Status ReadingStore::sweep_unfinished_saves() const {
  const fs::path images = root_ / "images";
  std::error_code ec;
  if (!fs::is_directory(images, ec)) return {};
  const auto found = markers(images);
  const Names folders = entries(images);
  VORN_READING_TRY(db, connect());

  // Saves that ended without settling their folder: it is settled by its row.
  for (const auto& [id, marks] : found) {
    if (any_live(marks)) continue;
    if (is_safe_path_name(id)) {
      const fs::path dir = images / id;
      // Only a real folder is looked into; anything else in its place is
      // never followed.
      const bool folder = fs::is_directory(fs::symlink_status(dir, ec));
      const Names files = folder ? entries(dir) : Names{};
      // A save of the same article may have begun since the markers were read.
      const auto now = markers(images);
      if (auto again = now.find(id); again != now.end() && any_live(again->second)) continue;
      VORN_READING_TRY(row, detail::stored_pictures(db, id));
      if (!row) {
        remove_quietly(dir);
      } else {
        for (const std::string& name : files) {
          if (!row->contains(name)) remove_quietly(dir / name);
        }
      }
    }
    for (const Marker& m : marks) remove_quietly(m.path);
  }

  // Folders that no row and no save own, once they are old enough that no
  // save of a build that did not mark its saves can still be filling them.
  // (The row is looked at after the markers: a save that has finished since
  // has its row by then.)
  VORN_READING_TRY(st, db.prepare("SELECT id FROM articles"));
  Names ids;
  for (;;) {
    VORN_READING_TRY(step, st.step());
    if (step == sqlite::Step::Done) break;
    VORN_READING_TRY(id, st.column_text(0));
    ids.insert(std::move(id));
  }
  for (const std::string& name : folders) {
    if (name.starts_with('.') || found.contains(name) || ids.contains(name)) continue;
    const fs::path dir = images / name;
    if (!fs::is_directory(fs::symlink_status(dir, ec)) || young(dir)) continue;
    remove_quietly(dir);
  }
  return {};
}

}  // namespace vorn::reading
