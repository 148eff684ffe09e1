// The desktop state the board commands borrow: the project backend behind its
// own lock, the AI feed store, the preferences path, the desktop status and the
// two watcher slots. The shell places one AppState at start-up and keeps it for
// the life of the process; it is never replaced.
//
// Every changing field sits behind its own PoisonableMutex. A holder that
// leaves its critical section by an exception marks that mutex poisoned for the
// rest of the process: the data may be half-changed, so every later lock fails
// and the caller reports its fixed "... lock is poisoned" text.
//
//   auto guard = state.status.lock();
//   if (!guard) return fail("desktop status lock is poisoned");
//   DesktopStatus copy = **guard;
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>

#include "core/agents/ai.hpp"
#include "core/board/project.hpp"

namespace vorn::shell {
class AppHandle;
}

namespace vorn::desktop {

// ---- Poisonable mutex -----------------------------------------------------------

// A mutex holding a value. lock() gives a Guard with access to the value, or
// nothing when the mutex is poisoned. A Guard released while an exception is
// propagating through its scope (more uncaught exceptions than when it was
// taken) poisons the mutex; nothing clears the mark.
template <class T>
class PoisonableMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          exceptions_(other.exceptions_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (owner_ != nullptr && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_)
        owner_->poisoned_.store(true, std::memory_order_release);
    }

    T& operator*() const noexcept { return owner_->value_; }
    T* operator->() const noexcept { return &owner_->value_; }

   private:
    friend class PoisonableMutex;
    Guard(PoisonableMutex* owner, std::unique_lock<std::mutex> lock)
        : owner_(owner), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()) {}
    PoisonableMutex* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  template <class... Args>
  explicit PoisonableMutex(Args&&... args) : value_(std::forward<Args>(args)...) {}
  PoisonableMutex(const PoisonableMutex&) = delete;
  PoisonableMutex& operator=(const PoisonableMutex&) = delete;

  // Waits for the mutex. Poisoned: releases it at once and gives nothing.
  std::optional<Guard> lock() {
    std::unique_lock<std::mutex> held(mutex_);
    if (poisoned_.load(std::memory_order_acquire)) return std::nullopt;
    return Guard(this, std::move(held));
  }

  bool poisoned() const noexcept { return poisoned_.load(std::memory_order_acquire); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

// ---- Desktop status ---------------------------------------------------------------

// State of the global capture shortcut: pending until the setup step has run,
// then registered or error with the reason.
struct ShortcutStatus {
  enum class Kind : std::uint8_t { Pending, Registered, Error };
  Kind kind = Kind::Pending;
  std::string message;  // the reason; Error only

  static ShortcutStatus pending() { return {}; }
  static ShortcutStatus registered() { return {Kind::Registered, {}}; }
  static ShortcutStatus error(std::string message) { return {Kind::Error, std::move(message)}; }
  friend bool operator==(const ShortcutStatus&, const ShortcutStatus&) = default;
};

struct DesktopStatus {
  // Milliseconds from the start of the process to the end of the setup step.
  std::optional<std::uint64_t> startup_ms;
  ShortcutStatus shortcut_status;
  friend bool operator==(const DesktopStatus&, const DesktopStatus&) = default;
};

// ---- Application handle --------------------------------------------------------------

// The application handle a command receives: how its work reaches the pages.
// In the application it wraps the shell's AppHandle; the test transport gives
// one that feeds its event stream. Copies are cheap and usable from any thread;
// emit() never blocks.
class AppLink {
 public:
  using Emit = std::function<void(std::string_view event, std::string payload_json)>;

  AppLink() = default;
  explicit AppLink(Emit emit, std::shared_ptr<const shell::AppHandle> shell = nullptr)
      : emit_(std::make_shared<const Emit>(std::move(emit))), shell_(std::move(shell)) {}
  // The shell's handle: events go to every window's page.
  static AppLink from_shell(const shell::AppHandle& handle);

  // Sends an event with a JSON payload; dropped when nobody listens.
  void emit(std::string_view event, std::string payload_json) const {
    if (emit_ && *emit_) (*emit_)(event, std::move(payload_json));
  }
  // The shell's handle, when the link came from the shell (nullptr otherwise).
  const shell::AppHandle* shell() const noexcept { return shell_.get(); }

 private:
  std::shared_ptr<const Emit> emit_;
  std::shared_ptr<const shell::AppHandle> shell_;
};

// ---- Watcher slots --------------------------------------------------------------------

// Owns one running watcher of any type; dropping or replacing the handle stops
// that watcher. The slot holds it type-erased so the state does not depend on
// the watcher's definition.
class WatcherHandle {
 public:
  WatcherHandle() = default;
  template <class W>
  static WatcherHandle hold(std::unique_ptr<W> watcher) {
    WatcherHandle h;
    h.type_ = &typeid(W);
    h.ptr_ = Owned(watcher.release(), [](void* p) { delete static_cast<W*>(p); });
    return h;
  }
  // The watcher when it is of type W, else nullptr.
  template <class W>
  W* get() const noexcept {
    return type_ != nullptr && *type_ == typeid(W) ? static_cast<W*>(ptr_.get()) : nullptr;
  }
  explicit operator bool() const noexcept { return ptr_ != nullptr; }
  void reset() noexcept {
    ptr_.reset();
    type_ = nullptr;
  }

 private:
  using Owned = std::unique_ptr<void, void (*)(void*)>;
  Owned ptr_{nullptr, [](void*) {}};
  const std::type_info* type_ = nullptr;
};

// ---- AppState -------------------------------------------------------------------------

struct AppState;

// Starts the debounced watcher of a project's task file and puts it into
// `state.watcher`, replacing the previous one. Failure: the text to reject with.
// Never called with the project lock held.
using WatcherStarter = std::function<std::expected<void, std::string>(
    const AppLink& app, AppState& state, const std::filesystem::path& root)>;

using ProjectMutex = PoisonableMutex<project::ProjectBackend>;

struct AppState {
  AppState(project::ProjectBackend backend, std::optional<ai::AiStore> ai_store,
           std::optional<std::filesystem::path> preferences_path)
      : project(std::make_shared<ProjectMutex>(std::move(backend))),
        ai_store(std::move(ai_store)),
        preferences_path(std::move(preferences_path)) {}
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // The open project and its sources; the task-file watcher's callback holds a
  // second handle. Taken first, before any advisory file lock of the core.
  std::shared_ptr<ProjectMutex> project;
  // The AI feed store; absent when no feed path was found at start-up.
  const std::optional<ai::AiStore> ai_store;
  // Where desktop.json lives; absent without a home folder.
  const std::optional<std::filesystem::path> preferences_path;
  // The watcher of the open project's task file and the AI feed's watcher.
  PoisonableMutex<WatcherHandle> watcher;
  PoisonableMutex<WatcherHandle> ai_watcher;
  // What the setup step found; read by desktop_status.
  PoisonableMutex<DesktopStatus> status;
  // How the opening sequence starts the task-file watcher; unset, it uses
  // watch::start_watcher. Set before the state is placed (tests put their own).
  WatcherStarter start_watcher;
};

// The AI feed path of AppState: VORN_AI_STORE when set and not empty, else the
// global feed path. Failure: the core error (start-up prints it and goes on).
error::Result<std::filesystem::path> ai_store_path();

// The board backend start-up places: no project open, 2-second lock waits and
// the system clock.
project::ProjectBackend default_project_backend();

}  // namespace vorn::desktop
