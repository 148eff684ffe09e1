/*
 * Carries answers from native command handlers back to a page and builds the JavaScript text the
 * two sides share. Copies of a Responder share one State; the first resolve or reject claims its
 * flag, and post moves the stored callback and the text into a job that the GLib main loop runs
 * later. The remaining functions only build text: bridge_script fills in the page's template,
 * reply_envelope wraps an answer in the form the template parses, and event_script calls the
 * dispatch function the template defines. Envelope keys and the dispatch name must stay in step
 * with the template.
 */
#include "desktop/shell/ipc.hpp"

#include <glib.h>

#include <atomic>
#include <utility>

#include "platform/json.hpp"

namespace vorn::shell {
namespace {

// Runs the delivery on the main loop. Always through an idle source, even on
// the main thread, so answers keep their order and never run inside a caller.
void post(Responder::Deliver deliver, bool ok, std::string text) {
  struct Job {
    Responder::Deliver deliver;
    bool ok;
    std::string text;
  };
  auto* job = new Job{std::move(deliver), ok, std::move(text)};
  // At default priority the job runs ahead of lower-priority sources, such as the test transport's
  // G_PRIORITY_LOW quit, so answers already queued go out before that loop ends.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        auto* j = static_cast<Job*>(p);
        if (j->deliver) j->deliver(j->ok, std::move(j->text));
        // Removing the source makes GLib call the destroy notify below, the one place the job is
        // freed.
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer p) { delete static_cast<Job*>(p); });
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // The search resumes past the inserted text: replacing "a" with "aa" moves on by 2, so new text
  // is not matched again. An empty from would match at each step and never finish.
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

std::string quoted(std::string_view s) {
  std::string out;
  json::append_quoted(out, s);
  return out;
}

// The page side of the bridge. Placeholders: @LABEL@, @HANDLER@, @ASSET_ORIGIN@
// (each replaced by a JSON string literal).
constexpr std::string_view kBridge = R"JS((() => {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__ORLIX__')) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers[@HANDLER@];
  if (!channel) return;

  function post(message) {
    return new Promise((resolve, reject) => {
      let text;
      try {
        text = JSON.stringify(message);
      } catch (e) {
        reject(String(e && e.message !== undefined ? e.message : e));
        return;
      }
      channel.postMessage(text).then((reply) => {
        let envelope;
        try {
          envelope = JSON.parse(reply);
        } catch (e) {
          reject('malformed reply from the shell');
          return;
        }
        if (envelope && envelope.ok === true) resolve(envelope.value);
        else reject(envelope && typeof envelope.error === 'string' ? envelope.error : 'unknown error');
      }, (e) => reject(String(e && e.message !== undefined ? e.message : e)));
    });
  }

  const listeners = new Map();
  function unlisten(event, handler) {
    const set = listeners.get(String(event));
    if (!set) return;
    set.delete(handler);
    if (set.size === 0) listeners.delete(String(event));
  }
  function listen(event, handler) {
    if (typeof handler !== 'function') throw new TypeError('listen needs a function');
    const name = String(event);
    let set = listeners.get(name);
    if (!set) {
      set = new Set();
      listeners.set(name, set);
    }
    set.add(handler);
    return () => unlisten(name, handler);
  }
  function dispatch(event, payloadText) {
    const set = listeners.get(event);
    if (!set) return;
    let payload;
    try {
      payload = JSON.parse(payloadText);
    } catch (e) {
      return;
    }
    for (const handler of Array.from(set)) {
      try {
        handler({ event, payload });
      } catch (e) {
        console.error(e);
      }
    }
  }

  const assetOrigin = @ASSET_ORIGIN@;
  const api = Object.freeze({
    label: @LABEL@,
    invoke: (cmd, args) => post({ kind: 'invoke', cmd: String(cmd), args: args === undefined ? {} : args }),
    listen,
    unlisten,
    hideWindow: () => post({ kind: 'hide' }),
    openDialog: (options) => post({ kind: 'plugin', plugin: 'dialog', op: 'open', args: options === undefined ? {} : options }),
    convertFileSrc: (path) => assetOrigin + '/' + encodeURIComponent(String(path)),
  });
  Object.defineProperty(window, '__ORLIX__', { value: api, enumerable: false, configurable: false, writable: false });
  Object.defineProperty(window, '__ORLIX_DISPATCH__', { value: dispatch, enumerable: false, configurable: false, writable: false });
})();
)JS";

}  // namespace

struct Responder::State {
  std::atomic<bool> answered{false};
  Deliver deliver;

  explicit State(Deliver d) : deliver(std::move(d)) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  // Runs when the last Responder copy goes. If no answer claimed the flag, the rejection is queued
  // here; the job owns the moved callback, so it can outlive this State.
  ~State() {
    if (!answered.exchange(true)) post(std::move(deliver), false, std::string(kUnansweredText));
  }

  void answer(bool ok, std::string text) {
    // The exchange lets one caller through even when threads race, so only the winner touches
    // deliver and no lock is needed.
    if (answered.exchange(true)) return;
    post(std::move(deliver), ok, std::move(text));
  }
};

Responder::Responder(Deliver deliver) : state_(std::make_shared<State>(std::move(deliver))) {}

// A moved-from Responder has no state, so answering through it does nothing.
void Responder::resolve(std::string json) const {
  if (state_) state_->answer(true, std::move(json));
}

void Responder::reject(std::string message) const {
  if (state_) state_->answer(false, std::move(message));
}

// Turns true as soon as an answer is claimed; its delivery may still be waiting in the main loop.
bool Responder::answered() const noexcept { return state_ && state_->answered.load(); }

std::string reply_envelope(bool ok, std::string_view text) {
  std::string out;
  if (ok) {
    out.reserve(text.size() + 22);
    out.append(R"({"ok":true,"value":)");
    // Empty text becomes null, giving {"ok":true,"value":null}; without it the page's JSON.parse
    // would fail. Other text goes in unescaped.
    out.append(text.empty() ? std::string_view("null") : text);
    out.push_back('}');
  } else {
    out.append(R"({"ok":false,"error":)");
    json::append_quoted(out, text);
    out.push_back('}');
  }
  return out;
}

std::string bridge_script(std::string_view label, std::string_view handler_name,
                          std::string_view asset_origin) {
  std::string s(kBridge);
  // The template's placeholders stand without quotes because quoted adds them: a label main turns
  // label: @LABEL@ into label: "main".
  replace_all(s, "@LABEL@", quoted(label));
  replace_all(s, "@HANDLER@", quoted(handler_name));
  replace_all(s, "@ASSET_ORIGIN@", quoted(asset_origin));
  return s;
}

std::string event_script(std::string_view event, std::string_view payload_json) {
  std::string s = "window.__ORLIX_DISPATCH__ && window.__ORLIX_DISPATCH__(";
  // Event tick with payload {"n":1} yields the arguments "tick","{\"n\":1}". The && before the
  // call makes the script do nothing on a page without the bridge.
  json::append_quoted(s, event);
  s.push_back(',');
  json::append_quoted(s, payload_json);
  s.append(");");
  return s;
}

}  // namespace vorn::shell
