/*
 * Turns the reading list's operations into commands: listing and changing items, notes and links,
 * saving pages, exporting, and opening what was exported. Most handlers decode their arguments,
 * check call.failed(), take a working copy of the store from ReadingState and encode the store's
 * result as JSON text. Slow operations instead return a BlockingWork that owns its store and
 * arguments and calls the store later, off the calling thread. Quick add, retry and resume work on
 * the shared ReadingState itself and also need the app handle.
 */
#include "desktop/commands/reading.hpp"

#include <glib.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <typeindex>

#include "base/os_error.hpp"
#include "base/text.hpp"
#include "core/auth/state.hpp"
#include "core/reading/export.hpp"
#include "desktop/commands/dispatch.hpp"
#include "desktop/commands/external.hpp"
#include "desktop/payload/reading.hpp"
#include "desktop/reading/quick_add.hpp"
#include "desktop/reading/state.hpp"
#include "desktop/shell/clipboard.hpp"
#include "desktop/shell/opener.hpp"

namespace vorn::desktop {
namespace {

namespace fs = std::filesystem;
using reading::ReadingArticle;
using reading::ReadingArticleDetail;
using reading::ReadingState;
using reading::ReadingStore;
using LinkKind = reading::ReadingStore::LinkKind;

// How long the clipboard may take to hand over its text.
constexpr std::chrono::seconds kClipboardWait{3};

// Gives each command its own working copy instead of a reference into the state. A missing state
// becomes the kReadingUnavailable text, so callers need no null test of their own.
std::expected<ReadingStore, std::string> store_of(const ReadingState* state) {
  if (state == nullptr) return std::unexpected(std::string(reading::kReadingUnavailable));
  return state->working_copy();
}

// The sign-in state whose image-proxy profile saving commands fall back to
// (none where it is not placed).
const auth::AuthState* signed_in_state(Call& call) {
  // find_state may be empty, so it is tested before it is called. The result may be null, and the
  // save and retry commands pass that on as "no sign-in state" rather than failing.
  void* found = call.env().find_state ? call.env().find_state(std::type_index(typeid(auth::AuthState))) : nullptr;
  return static_cast<const auth::AuthState*>(found);
}

// Quotes and escapes plain text into a JSON string, for answers that are a single string and not
// an object.
std::string json_text(std::string_view text) {
  std::string out;
  json::append_quoted(out, text);
  return out;
}

std::string summary_json(const ReadingArticle& article) {
  std::string out;
  article.serialize(out);
  return out;
}

// Used by commands that answer with the whole item; summary_answer is its counterpart for the
// shorter form. Both take the result by value and leave the error case to answer.
Answer detail_answer(error::Result<ReadingArticleDetail> detail) {
  return answer(std::move(detail), [](const ReadingArticleDetail& d) { return d.serialize(); });
}

Answer summary_answer(error::Result<ReadingArticle> article) {
  return answer(std::move(article), [](const ReadingArticle& a) { return summary_json(a); });
}

// ---- The list and one item ------------------------------------------------------------------

Answer reading_list(Call& call) {
  auto* state = call.state<ReadingState>();
  if (call.failed()) return call.rejection();
  auto store = store_of(state);
  if (!store) return failure(std::move(store.error()));
  auto articles = store->list();
  if (!articles) return failure(articles.error().display());
  return reading::serialize_list(*articles);
}

Answer reading_get(Call& call) {
  auto* state = call.state<ReadingState>();
  auto id = call.required<std::string>("id");
  if (call.failed()) return call.rejection();
  auto store = store_of(state);
  if (!store) return failure(std::move(store.error()));
  // Touching comes before reading, so the returned detail already reflects it. If the touch fails,
  // nothing is read and its error is the answer.
  if (auto touched = store->touch(id); !touched) return failure(touched.error().display());
  return detail_answer(store->get(id));
}

Answer reading_remove(Call& call) {
  auto* state = call.state<ReadingState>();
  auto id = call.required<std::string>("id");
  if (call.failed()) return call.rejection();
  auto store = store_of(state);
  if (!store) return failure(std::move(store.error()));
  return answer(store->remove(id));
}

Answer reading_set_read(Call& call) {
  auto* state = call.state<ReadingState>();
  auto id = call.required<std::string>("id");
  auto read = call.required<bool>("read");
  if (call.failed()) return call.rejection();
  auto store = store_of(state);
  if (!store) return failure(std::move(store.error()));
  return summary_answer(store->set_read(id, read));
}

Answer reading_progress(Call& call) {
  auto* state = call.state<ReadingState>();
  auto id = call.required<std::string>("id");
  // Decoded as an unsigned 32-bit number, so a negative value cannot be represented. No upper
  // limit such as 100 is applied here; the value goes to the store as sent.
  auto percent = call.required<std::uint32_t>("percent");
  auto anchor = call.optional<std::string>("anchor");
  if (call.failed()) return call.rejection();
  auto store = store_of(state);
  if (!store) return failure(std::move(store.error()));
  // The view points into the local anchor string, which outlives the store call. An absent anchor
  // is passed as nullopt, distinct from an empty one.
  return summary_answer(store->set_progress(id, percent, anchor ? std::optional<std::string_view>(*anchor)
                                                                 : std::nullopt));
}

// ---- Context, notes, annotations and links --------------------------------------------------

Answer reading_update_context(Call& call) {
  auto* state = call.state<ReadingState>();
  auto id = call.required<std::string>("id");
  // required_with decodes the object with the given reader, so a malformed context is caught by
  // the call.failed() check below, before the store is opened.
  auto context = call.required_with("context", payload::read_context_input);
  if (call.failed()) return call.rejection();
  auto store = store_of(state);
  if (!store) return failure(std::move(store.error()));
  return detail_answer(store->update_context(id, context));
}

Answer reading_note_update(Call& call) {
  auto* state = call.state<ReadingState>();
  auto id = call.required<std::string>("id");
  auto markdown = call.required<std::string>("markdown");
  if (call.failed()) return call.rejection();
  auto store = store_of(state);
  if (!store) return failure(std::move(store.error()));
  return detail_answer(store->note_update(id, markdown));
}

Answer reading_annotation_upsert(Call& call) {
  auto* state = call.state<ReadingState>();
  auto annotation = call.required_with("annotation", payload::read_annotation_payload);
  if (call.failed()) return call.rejection();
  auto store = store_of(state);
  if (!store) return failure(std::move(store.error()));
  // Answers with the annotation the store returns, not with the one that was sent, so the caller
  // sees the stored form.
  auto stored = store->upsert_annotation(annotation);
  if (!stored) return failure(stored.error().display());
  std::string out;
  stored->serialize(out);
  return out;
}

Answer reading_annotation_delete(Call& call) {
  auto* state = call.state<ReadingState>();
  auto id = call.required<std::string>("id");
  if (call.failed()) return call.rejection();
  auto store = store_of(state);
  if (!store) return failure(std::move(store.error()));
  return answer(store->delete_annotation(id));
}

// link_project, link_task: writes the link, then reads the item back.
template <LinkKind Kind>
Answer reading_link(Call& call) {
  auto* state = call.state<ReadingState>();
  auto id = call.required<std::string>("id");
  auto reference = call.required<std::string>(Kind == LinkKind::Project ? "projectRef" : "taskRef");
  auto label = call.required<std::string>("label");
  if (call.failed()) return call.rejection();
  auto store = store_of(state);
  if (!store) return failure(std::move(store.error()));
  if (auto linked = store->link(id, Kind, reference, label); !linked) return failure(linked.error().display());
  return detail_answer(store->get(id));
}

// Mirrors reading_link but needs no label, as the kind and the reference identify the link. The
// item is read back only if the unlink succeeded.
template <LinkKind Kind>
Answer reading_unlink(Call& call) {
  auto* state = call.state<ReadingState>();
  auto id = call.required<std::string>("id");
  auto reference = call.required<std::string>(Kind == LinkKind::Project ? "projectRef" : "taskRef");
  if (call.failed()) return call.rejection();
  auto store = store_of(state);
  if (!store) return failure(std::move(store.error()));
  if (auto unlinked = store->unlink(id, Kind, reference); !unlinked) return failure(unlinked.error().display());
  return detail_answer(store->get(id));
}

// ---- Quick add, retry and resume ----------------------------------------------------------------

Answer reading_quick_add(Call& call) {
  auto* state = call.state<ReadingState>();
  const auth::AuthState* auth = signed_in_state(call);
  auto url = call.required<std::string>("url");
  auto base = call.optional<std::string>("imageProxyBase");
  auto token = call.optional<std::string>("imageProxyToken");
  if (call.failed()) return call.rejection();
  if (state == nullptr) return failure(std::string(reading::kReadingUnavailable));
  auto saved = reading::reading_quick_add(*state, auth, call.app(), url, base, token);
  if (!saved) return failure(std::move(saved.error()));
  return summary_json(*saved);
}

// Follows the same path as reading_quick_add but starts from the id of an existing item; the proxy
// settings may be given again and are optional.
Answer reading_retry_parse(Call& call) {
  auto* state = call.state<ReadingState>();
  const auth::AuthState* auth = signed_in_state(call);
  auto id = call.required<std::string>("id");
  auto base = call.optional<std::string>("imageProxyBase");
  auto token = call.optional<std::string>("imageProxyToken");
  if (call.failed()) return call.rejection();
  if (state == nullptr) return failure(std::string(reading::kReadingUnavailable));
  auto retried = reading::reading_retry_parse(*state, auth, call.app(), id, base, token);
  if (!retried) return failure(std::move(retried.error()));
  return summary_json(*retried);
}

Answer reading_resume_pending(Call& call) {
  auto* state = call.state<ReadingState>();
  if (call.failed()) return call.rejection();
  if (state == nullptr) return failure(std::string(reading::kReadingUnavailable));
  auto started = reading::reading_resume_pending(*state, call.app());
  if (!started) return failure(std::move(started.error()));
  // The value is written bare, without the quotes json_text would add, so a count of 3 is answered
  // as the JSON number 3.
  return fmt::format("{}", *started);
}

// ---- Exports -----------------------------------------------------------------------------------

Answer reading_export_reference(Call& call) {
  auto* state = call.state<ReadingState>();
  auto id = call.required<std::string>("id");
  if (call.failed()) return call.rejection();
  auto store = store_of(state);
  if (!store) return failure(std::move(store.error()));
  auto card = reading::export_reference(*store, id);
  if (!card) return failure(card.error().display());
  // The export is plain text, so it has to be quoted to form a valid JSON answer; returned raw it
  // would not parse.
  return json_text(*card);
}

// Resolves the store afresh, as start-up does, instead of using the state.
Answer reading_export_project_index(Call& call) {
  auto project_ref = call.required<std::string>("projectRef");
  if (call.failed()) return call.rejection();
  auto store = reading::runtime_reading_store();
  if (!store) return failure(std::string(reading::kReadingUnavailable));
  auto index = reading::export_project_index(*store, project_ref);
  if (!index) return failure(index.error().display());
  return json_text(*index);
}

// ---- Opening what was exported -------------------------------------------------------------------

// Starts the opener with `path` as an absolute file:// address (never a bare
// path, which could read as an option); the failure's text.
std::expected<void, std::string> open_path(Call& call, const fs::path& path) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  if (ec) return std::unexpected(base::os_error_text(ec.value()));
  GError* error = nullptr;
  gchar* uri = g_filename_to_uri(absolute.c_str(), nullptr, &error);
  if (uri == nullptr) {
    // The message is copied before g_error_free, which releases the memory it lives in.
    std::string text = error != nullptr ? error->message : "invalid path";
    if (error != nullptr) g_error_free(error);
    return std::unexpected(std::move(text));
  }
  // GLib allocated the URI, so it is copied into a string and freed at once; the returns below
  // then have nothing to release.
  const std::string target(uri);
  g_free(uri);
  // A placed ExternalOpener (tests) stands in for the desktop's opener.
  void* placed = call.env().find_state ? call.env().find_state(std::type_index(typeid(ExternalOpener))) : nullptr;
  if (placed != nullptr) return static_cast<ExternalOpener*>(placed)->launch(target);
  auto opened = shell::OpenerPlugin().open(target);
  if (!opened) return std::unexpected(std::move(opened.error().message));
  return {};
}

// The text after the last dot of the file name, ASCII lower-cased; none for
// a name without one, a dot file like ".md", or a name that is not UTF-8.
std::optional<std::string> extension_of(const fs::path& path) {
  const std::string name = path.filename().string();
  const std::size_t dot = name.rfind('.');
  // For "report.final.MD" the last dot counts and the result is "md". A name ending in a dot gives
  // an empty extension, not nullopt, which open_exported_file refuses all the same.
  if (dot == std::string::npos || dot == 0 || !text::is_valid_utf8(name)) return std::nullopt;
  std::string ext = name.substr(dot + 1);
  for (char& c : ext) {
    // Only A to Z are shifted, without the locale-dependent tolower, so bytes of multi-byte
    // characters stay as they are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

// Checks run from cheap to costly: the argument, the extension, then the file system. The
// extension is tested first, so a wrong type is refused whether or not the file exists.
Answer open_exported_file(Call& call) {
  auto path = call.path("path", PathForm::Absolute);
  if (call.failed()) return call.rejection();
  const fs::path file(path);
  const auto ext = extension_of(file);
  if (!ext || (*ext != "html" && *ext != "md")) return failure("只能打开另存为导出的 .html / .md 文件");
  struct stat st {};
  // stat follows symbolic links, so the test for a regular file below applies to the link's
  // target. errno is read right away, before another call can change it.
  if (::stat(file.c_str(), &st) != 0) return failure(fmt::format("文件不存在：{}", base::os_error_text(errno)));
  if (!S_ISREG(st.st_mode)) return failure("路径不是文件");
  if (auto opened = open_path(call, file); !opened) return failure(fmt::format("无法打开文件：{}", opened.error()));
  return no_value();
}

// Like open_exported_file but without a name rule: what counts is that the path exists and is a
// directory.
Answer open_exported_dir(Call& call) {
  auto path = call.path("path", PathForm::Absolute);
  if (call.failed()) return call.rejection();
  const fs::path dir(path);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return failure(fmt::format("目录不存在：{}", base::os_error_text(errno)));
  // A regular file is refused here, so this command cannot be used to get round the extension
  // check of open_exported_file.
  if (!S_ISDIR(st.st_mode)) return failure("路径不是目录");
  if (auto opened = open_path(call, dir); !opened) return failure(fmt::format("无法打开目录：{}", opened.error()));
  return no_value();
}

// ---- The clipboard ---------------------------------------------------------------------------------

// The clipboard is read on the main thread only; the wait for it happens on
// a pool thread, never on the main thread that must deliver the text. No
// text, or no answer in time: null.
std::expected<BlockingWork, std::string> reading_clipboard_text(Call& call) {
  (void)call;
  return BlockingWork{[]() -> Answer {
                        // The request is made inside the closure, so it starts on the pool thread
                        // and the three seconds begin when the work runs, not when the command was
                        // received.
                        auto pending = shell::ClipboardPlugin::read_text_from_worker();
                        if (pending.wait_for(kClipboardWait) != std::future_status::ready) return no_value();
                        auto text = pending.get();
                        if (!text) return no_value();
                        // An empty text that did arrive is answered as an empty JSON string; null
                        // is kept for no text or no answer in time.
                        return json_text(*text);
                      },
                      ""};
}

// ---- Work on the blocking pool ---------------------------------------------------------------------

// After decoding: the work on a copy of the state's store, answered with the
// detail it gives; `interrupted` leads the answer of a task that ends abnormally.
template <class F>
std::expected<BlockingWork, std::string> detail_work(Call& call, const ReadingState* state,
                                                     std::string_view interrupted, F work) {
  if (call.failed()) return call.rejection();
  auto store = store_of(state);
  if (!store) return std::unexpected(std::move(store.error()));
  // The closure owns both the store copy and the work, since call and the caller's locals may be
  // gone when it runs. The lambda is not mutable, so the store is const inside it and work must
  // accept a const reference.
  return BlockingWork{[store = std::move(*store), work = std::move(work)]() -> Answer {
                        return detail_answer(work(store));
                      },
                      std::string(interrupted)};
}

std::expected<BlockingWork, std::string> reading_refetch(Call& call) {
  auto* state = call.state<ReadingState>();
  auto id = call.required<std::string>("id");
  // The id is captured by value; a reference would dangle once this function returns. The other
  // detail_work callers copy their arguments for the same reason.
  return detail_work(call, state, "重新解析任务中断：", [id](const ReadingStore& s) { return s.refetch(id); });
}

std::expected<BlockingWork, std::string> reading_import_file(Call& call) {
  auto* state = call.state<ReadingState>();
  // The path must be absolute, so the import does not depend on the process's working directory.
  // Reading the file is left to the pool thread.
  auto path = call.path("path", PathForm::Absolute);
  return detail_work(call, state, "文件导入任务中断：",
                     [path](const ReadingStore& s) { return s.import_local_file(path); });
}

std::expected<BlockingWork, std::string> reading_note_append(Call& call) {
  auto* state = call.state<ReadingState>();
  auto markdown = call.required<std::string>("markdown");
  return detail_work(call, state, "随记保存任务中断：",
                     [markdown](const ReadingStore& s) { return s.note_append_with_title(markdown); });
}

std::expected<BlockingWork, std::string> reading_import_browser(Call& call) {
  auto* state = call.state<ReadingState>();
  auto url = call.required<std::string>("url");
  // The page's HTML comes with the call and is passed to the store together with its address, in
  // contrast to reading_add, which sends only the address.
  auto html = call.required<std::string>("html");
  return detail_work(call, state, "浏览器导入任务中断：",
                     [url, html](const ReadingStore& s) { return s.add_browser_html(url, html); });
}

// Does not use detail_work because its store comes from store_with_proxy, which also takes the
// proxy arguments and the sign-in state. It therefore repeats the failure check and the null test
// itself.
std::expected<BlockingWork, std::string> reading_add(Call& call) {
  auto* state = call.state<ReadingState>();
  const auth::AuthState* auth = signed_in_state(call);
  auto url = call.required<std::string>("url");
  auto base = call.optional<std::string>("imageProxyBase");
  auto token = call.optional<std::string>("imageProxyToken");
  if (call.failed()) return call.rejection();
  if (state == nullptr) return std::unexpected(std::string(reading::kReadingUnavailable));
  // The store is prepared before the work is queued, so a refusal at this point is the command's
  // immediate error; only the add itself runs on the pool.
  auto store = state->store_with_proxy(base, token, auth);
  if (!store) return std::unexpected(std::move(store.error()));
  return BlockingWork{[store = std::move(*store), url = std::move(url)]() -> Answer { return detail_answer(store.add(url)); },
                      "抓取任务中断："};
}

std::expected<BlockingWork, std::string> reading_export_article(Call& call) {
  auto* state = call.state<ReadingState>();
  auto id = call.required<std::string>("id");
  auto format = call.required_with("format", payload::read_export_format);
  // Read without PathForm::Absolute, unlike the other path arguments, so that an empty folder gets
  // its own message below before the absolute-path rule is applied.
  auto dir = call.path("dir");
  auto prefix = call.optional<std::string>("prefix");
  auto suffix = call.optional<std::string>("suffix");
  if (call.failed()) return call.rejection();
  // The folder is checked before the store, and passed on as sent.
  if (text::trim_white_space(dir).empty()) return std::unexpected(std::string("保存目录为空"));
  // path_refusal returns a message when it objects and nothing when the path is acceptable, so a
  // value here means the command must stop.
  if (auto refused = path_refusal(dir, PathForm::Absolute)) return std::unexpected(std::move(*refused));
  auto store = store_of(state);
  if (!store) return std::unexpected(std::move(store.error()));
  // A missing prefix or suffix becomes an empty string, so the export treats an absent one and an
  // empty one alike.
  reading::ExportOptions options{prefix.value_or(std::string()), suffix.value_or(std::string())};
  return BlockingWork{[store = std::move(*store), id = std::move(id), format, dir = std::move(dir),
                       options = std::move(options)]() -> Answer {
                        // The article is looked up and written only here, so an unknown id or a
                        // folder that cannot be written shows up as a failure of the work, not as
                        // an immediate refusal.
                        auto written = reading::export_article(store, id, format, dir, options);
                        if (!written) return failure(written.error().display());
                        return written->serialize();
                      },
                      "另存为任务中断："};
}

}  // namespace

// The names are what callers use to reach the handlers. Handlers returning an Answer go through
// add, those returning BlockingWork through add_async, so moving a handler to the pool means
// changing both its return type and its line here.
void register_reading_commands(CommandTable& table) {
  table.add("reading_list", reading_list);
  table.add("reading_get", reading_get);
  table.add("reading_remove", reading_remove);
  table.add("reading_set_read", reading_set_read);
  table.add("reading_progress", reading_progress);
  table.add("reading_update_context", reading_update_context);
  table.add("reading_note_update", reading_note_update);
  table.add("reading_annotation_upsert", reading_annotation_upsert);
  table.add("reading_annotation_delete", reading_annotation_delete);
  table.add("reading_link_project", reading_link<LinkKind::Project>);
  table.add("reading_unlink_project", reading_unlink<LinkKind::Project>);
  table.add("reading_link_task", reading_link<LinkKind::Task>);
  table.add("reading_unlink_task", reading_unlink<LinkKind::Task>);
  table.add("reading_quick_add", reading_quick_add);
  table.add("reading_retry_parse", reading_retry_parse);
  table.add("reading_resume_pending", reading_resume_pending);
  table.add("reading_export_reference", reading_export_reference);
  table.add("reading_export_project_index", reading_export_project_index);
  table.add("open_exported_file", open_exported_file);
  table.add("open_exported_dir", open_exported_dir);
  table.add_async("reading_clipboard_text", reading_clipboard_text);
  table.add_async("reading_refetch", reading_refetch);
  table.add_async("reading_import_file", reading_import_file);
  table.add_async("reading_note_append", reading_note_append);
  table.add_async("reading_add", reading_add);
  table.add_async("reading_import_browser", reading_import_browser);
  table.add_async("reading_export_article", reading_export_article);
}

}  // namespace vorn::desktop
