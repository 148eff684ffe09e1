// Small RAII owners for GLib/GObject values, so that no reference or allocation
// of the toolkit leaks on an early return.
//
//   GRef<WebKitWebView> view = GRef<WebKitWebView>::adopt(WEBKIT_WEB_VIEW(webkit_web_view_new()));
//   GRef<GTask> keep = GRef<GTask>::retain(task);      // takes an extra reference
//   GCharPtr text(g_strdup("..."));                      // g_free on scope exit
//   GErrorPtr error;  fn(..., error.out());              // g_error_free on scope exit
#pragma once

#include <glib-object.h>
#include <glib.h>

#include <memory>
#include <string>
#include <utility>

namespace vorn::shell {

// An owned reference to a GObject (or any type g_object_ref/unref accept).
// Floating references are sunk when adopted, so a fresh widget is owned here.
template <class T>
class GRef {
 public:
  GRef() noexcept = default;
  // Takes over a reference the caller owns (transfer full).
  static GRef adopt(T* p) noexcept {
    GRef r;
    if (p != nullptr && g_object_is_floating(p)) g_object_ref_sink(p);
    r.p_ = p;
    return r;
  }
  // Adds a reference of its own (transfer none).
  static GRef retain(T* p) noexcept {
    GRef r;
    if (p != nullptr) r.p_ = static_cast<T*>(g_object_ref_sink(p));
    return r;
  }
  GRef(const GRef& o) noexcept : p_(o.p_) {
    if (p_ != nullptr) g_object_ref(p_);
  }
  GRef(GRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  GRef& operator=(GRef o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~GRef() { reset(); }

  void reset() noexcept {
    if (T* p = std::exchange(p_, nullptr)) g_object_unref(p);
  }
  // Gives the reference away (transfer full).
  T* release() noexcept { return std::exchange(p_, nullptr); }
  T* get() const noexcept { return p_; }
  T* operator->() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

struct GFreeDeleter {
  void operator()(void* p) const noexcept { g_free(p); }
};
using GCharPtr = std::unique_ptr<char, GFreeDeleter>;

struct GStrvDeleter {
  void operator()(char** p) const noexcept { g_strfreev(p); }
};
using GStrvPtr = std::unique_ptr<char*, GStrvDeleter>;

struct GBytesDeleter {
  void operator()(GBytes* p) const noexcept { g_bytes_unref(p); }
};
using GBytesPtr = std::unique_ptr<GBytes, GBytesDeleter>;

struct GUriDeleter {
  void operator()(GUri* p) const noexcept { g_uri_unref(p); }
};
using GUriPtr = std::unique_ptr<GUri, GUriDeleter>;

// A GError* slot: pass out() to a GLib call, read get() after it.
class GErrorPtr {
 public:
  GErrorPtr() noexcept = default;
  GErrorPtr(const GErrorPtr&) = delete;
  GErrorPtr& operator=(const GErrorPtr&) = delete;
  ~GErrorPtr() { reset(); }
  GError** out() noexcept {
    reset();
    return &e_;
  }
  GError* get() const noexcept { return e_; }
  explicit operator bool() const noexcept { return e_ != nullptr; }
  std::string message() const { return e_ != nullptr && e_->message != nullptr ? e_->message : ""; }
  void reset() noexcept {
    if (e_ != nullptr) g_error_free(std::exchange(e_, nullptr));
  }

 private:
  GError* e_ = nullptr;
};

// A connected signal handler, disconnected when the owner is destroyed (unless
// the instance went first, which g_signal_handler_is_connected tolerates only
// while the instance lives: keep the owner's lifetime within the instance's).
class SignalConnection {
 public:
  SignalConnection() noexcept = default;
  SignalConnection(gpointer instance, gulong id) noexcept : instance_(instance), id_(id) {}
  SignalConnection(const SignalConnection&) = delete;
  SignalConnection& operator=(const SignalConnection&) = delete;
  SignalConnection(SignalConnection&& o) noexcept
      : instance_(std::exchange(o.instance_, nullptr)), id_(std::exchange(o.id_, 0)) {}
  SignalConnection& operator=(SignalConnection&& o) noexcept {
    if (this != &o) {
      disconnect();
      instance_ = std::exchange(o.instance_, nullptr);
      id_ = std::exchange(o.id_, 0);
    }
    return *this;
  }
  ~SignalConnection() { disconnect(); }
  void disconnect() noexcept {
    if (instance_ != nullptr && id_ != 0 && g_signal_handler_is_connected(instance_, id_)) {
      g_signal_handler_disconnect(instance_, id_);
    }
    instance_ = nullptr;
    id_ = 0;
  }

 private:
  gpointer instance_ = nullptr;
  gulong id_ = 0;
};

}  // namespace vorn::shell
