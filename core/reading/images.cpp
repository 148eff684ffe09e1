// Article pictures: one picture through its candidates (own address, the
// configured proxy, the public proxy), the sync server's picture files in
// parallel, and the two localisers that rewrite an article's picture sources.
#include "core/reading/images.hpp"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "base/atomic_write.hpp"
#include "base/text.hpp"
#include "core/reading/fetch.hpp"
#include "core/reading/html_text.hpp"
#include "core/reading/shutdown.hpp"
#include "core/reading/store.hpp"
#include "platform/regex.hpp"
#include "platform/unicode.hpp"
#include "platform/url.hpp"

namespace vorn::reading {

namespace {

constexpr std::string_view kImageAccept = "image/avif,image/webp,image/apng,image/*,*/*;q=0.8";

bool is_success(int status) { return status >= 200 && status <= 299; }

// The path and query of an address: from the first "/" after "://" to the
// end; "/" when none follows; the whole text when there is no "://".
std::string_view path_and_query(std::string_view candidate) {
  const auto scheme_end = candidate.find("://");
  if (scheme_end == std::string_view::npos) return candidate;
  const auto slash = candidate.find('/', scheme_end + 3);
  if (slash == std::string_view::npos) return "/";
  return candidate.substr(slash);
}

// The first Content-Type when it holds only visible ASCII, spaces and tabs:
// the part before ";", trimmed, lower case; otherwise "".
std::string content_type_of(const http::Headers& headers) {
  const auto value = http::find_header(headers, "Content-Type");
  if (!value) return {};
  for (const char c : *value) {
    const auto u = static_cast<unsigned char>(c);
    if (!(u == '\t' || (u >= 0x20 && u <= 0x7E))) return {};
  }
  std::string_view type = value->substr(0, value->find(';'));
  while (!type.empty() && text::is_blank(static_cast<unsigned char>(type.front()))) type.remove_prefix(1);
  while (!type.empty() && text::is_blank(static_cast<unsigned char>(type.back()))) type.remove_suffix(1);
  return unicode::lowercase(type);
}

bool past(const ImageFetchSettings& settings, std::chrono::milliseconds ahead = {}) {
  if (stopping_for_exit()) return true;
  return settings.deadline && std::chrono::steady_clock::now() + ahead >= *settings.deadline;
}

void pause(const ImageFetchSettings& settings, std::chrono::milliseconds length) {
  if (settings.sleep) {
    settings.sleep(length);
  } else {
    std::this_thread::sleep_for(length);
  }
}

// Writes a picture whole: to a temporary sibling, then renamed into place. A
// name that fails the store's unsafe-name check is never written.
bool write_picture(const std::filesystem::path& dir, const std::string& name, std::string_view body) {
  if (!is_safe_path_name(name)) return false;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return false;
  return base::atomic_write(dir / name, body, name).has_value();
}

// Redirects of a service the user chose (the account's image proxy, the
// sync server): at most four, as for pages; a hop that leaves the origin the
// request began at must pass the textual check, and its connection the
// guard (guard_other_origins).
http::RedirectAction own_service_redirects(const http::RedirectAttempt& attempt) {
  if (attempt.previous.size() > 4) return http::RedirectAction::Stop;
  auto first = url::parse(attempt.previous.front());
  const bool same_origin = first && first->origin() == attempt.next.origin();
  if (!same_origin && is_private_host(attempt.next)) return http::RedirectAction::Stop;
  return http::RedirectAction::Follow;
}

// The configured proxy's client for a signed profile: the account's own
// service, which the address guard does not apply to, though it does to
// every hop that leaves the service.
std::optional<http::Client> account_proxy_client() {
  http::ClientOptions options;
  options.timeout = kImageTimeout;
  options.default_headers = {{"User-Agent", std::string(kDesktopUserAgent)}};
  options.redirect_policy = own_service_redirects;
  options.guard_addresses = false;
  options.guard_other_origins = true;
  auto client = http::Client::create(std::move(options));
  if (!client) return std::nullopt;
  return std::move(*client);
}

// The outcome of one attempt: failed (try on), or decided (a 2xx answer, with
// the file name when it was saved).
struct Attempt {
  bool decided = false;
  std::optional<std::string> file;
};

Attempt attempt(const http::Client& client, const std::string& candidate, std::string_view referer,
                const std::filesystem::path& dir, std::string_view stem, const ImageProxy& proxy) {
  if (!url::parse(candidate)) return {};
  http::Request request;
  request.url = candidate;
  request.headers = image_request_headers(candidate, referer, proxy);
  request.max_body = kMaxImageBytes;
  request.want_body = [](int status) { return is_success(status); };
  request.abort = stopping_for_exit;
  auto response = client.send(request);
  if (!response) {
    // The body is only read for a 2xx answer, so a body over the bound means
    // the answer was a success: it decides, and nothing is saved.
    if (response.error().kind == http::Error::Kind::BodyTooLarge) return {true, std::nullopt};
    return {};
  }
  if (!is_success(response->status)) return {};
  const std::string& body = response->body;
  if (body.empty() || body.size() > kMaxImageBytes) return {true, std::nullopt};
  auto ext = image_extension(content_type_of(response->headers), body);
  if (!ext) return {true, std::nullopt};
  std::string name = fmt::format("{}.{}", stem, *ext);
  if (!write_picture(dir, name, body)) return {true, std::nullopt};
  return {true, std::move(name)};
}

// A source's new value; nothing: the source goes.
using Replacements = std::unordered_map<std::string, std::optional<std::string>>;

// Rewrites every `src="{value}"` whose value has a replacement, in one pass
// over the text, so a new address is never rewritten again. A source that
// goes loses the whole attribute (with the white space before it); where no
// white space stands before it, as in data-src, only its value.
std::string rewrite_sources(std::string_view html, const Replacements& replacements) {
  if (replacements.empty()) return std::string(html);
  constexpr std::string_view kOpen = "src=\"";
  std::string out;
  out.reserve(html.size());
  std::size_t pos = 0;
  for (;;) {
    const auto open = html.find(kOpen, pos);
    if (open == std::string_view::npos) break;
    const auto value_begin = open + kOpen.size();
    const auto close = html.find('"', value_begin);
    if (close == std::string_view::npos) break;
    const auto found = replacements.find(std::string(html.substr(value_begin, close - value_begin)));
    if (found == replacements.end()) {
      out.append(html.substr(pos, value_begin - pos));
      pos = value_begin;
      continue;
    }
    if (!found->second && open > pos && text::is_ascii_white_space(static_cast<unsigned char>(html[open - 1]))) {
      out.append(html.substr(pos, open - 1 - pos));
    } else {
      out.append(html.substr(pos, value_begin - pos));
      if (found->second) out.append(*found->second);
      out.push_back('"');
    }
    pos = close + 1;
  }
  out.append(html.substr(pos));
  return out;
}

bool file_present(const std::filesystem::path& dir, const std::string& name) {
  if (!is_safe_path_name(name)) return false;
  std::error_code ec;
  return std::filesystem::is_regular_file(dir / name, ec);
}

}  // namespace

ImageFetchSettings ImageFetchSettings::started() const {
  ImageFetchSettings copy = *this;
  copy.deadline = std::chrono::steady_clock::now() + budget;
  return copy;
}

void push_question_mark(std::string& text) { text.push_back('?'); }

std::optional<std::string> proxy_url(std::string_view address, std::string_view prefix) {
  auto parsed = url::parse(address);
  if (!parsed) return std::nullopt;
  if (parsed->scheme() != "http" && parsed->scheme() != "https") return std::nullopt;
  if (is_private_host(*parsed)) return std::nullopt;
  if (text::trim_white_space(prefix).empty()) return std::nullopt;
  if (!parsed->has_host()) return std::nullopt;
  std::string out(prefix);
  out += parsed->host();
  out += parsed->path();
  if (parsed->query()) {
    push_question_mark(out);
    out += *parsed->query();
  }
  return out;
}

http::Headers image_request_headers(std::string_view candidate, std::string_view referer,
                                    const ImageProxy& proxy) {
  http::Headers headers = {{"Referer", std::string(referer)}, {"Accept", std::string(kImageAccept)}};
  const std::string_view base = text::trim_white_space(proxy.base);
  const std::string_view token = text::trim_white_space(proxy.token);
  if (base.empty() || !candidate.starts_with(base) || token.empty()) return headers;
  if (!proxy.signed_) {
    headers.push_back({"Authorization", fmt::format("Bearer {}", token)});
    return headers;
  }
  headers.push_back({"X-Orlix-Token", std::string(token)});
  if (proxy.signer && *proxy.signer) {
    if (auto proof = (*proxy.signer)(fmt::format("GET\n{}", path_and_query(candidate)))) {
      headers.push_back({"X-Orlix-Ts", std::to_string(proof->ts)});
      headers.push_back({"X-Orlix-Nonce", proof->nonce});
      headers.push_back({"X-Orlix-Sig", proof->sig});
    }
  }
  return headers;
}

std::optional<std::string> image_extension(std::string_view content_type, std::string_view body) {
  static constexpr std::pair<std::string_view, std::string_view> kByType[] = {
      {"image/jpeg", "jpg"}, {"image/jpg", "jpg"},   {"image/png", "png"},     {"image/gif", "gif"},
      {"image/webp", "webp"}, {"image/avif", "avif"}, {"image/bmp", "bmp"}, {"image/svg+xml", "svg"},
  };
  for (const auto& [type, ext] : kByType) {
    if (content_type == type) return std::string(ext);
  }
  if (body.size() >= 3 && body.starts_with("\xFF\xD8\xFF")) return "jpg";
  if (body.size() >= 4 && body.starts_with("\x89PNG")) return "png";
  if (body.size() >= 4 && body.starts_with("GIF8")) return "gif";
  if (body.size() >= 13 && body.starts_with("RIFF") && body.substr(8, 4) == "WEBP") return "webp";
  return std::nullopt;
}

std::optional<std::string> download_image(const http::Client& client, std::string_view address,
                                          std::string_view referer, const std::filesystem::path& dir,
                                          std::string_view stem, const ImageProxy& proxy,
                                          const ImageFetchSettings& settings) {
  struct Candidate {
    std::string address;
    int attempts;
    bool account_proxy;
  };
  std::vector<Candidate> candidates;
  candidates.push_back({std::string(address), 1, false});
  if (auto configured = proxy_url(address, text::trim_white_space(proxy.base))) {
    candidates.push_back({std::move(*configured), 3, proxy.signed_});
  }
  if (auto open = proxy_url(address, settings.public_proxy)) {
    candidates.push_back({std::move(*open), 3, false});
  }

  std::optional<http::Client> unguarded;
  for (const auto& candidate : candidates) {
    const http::Client* via = &client;
    if (candidate.account_proxy) {
      if (!unguarded) unguarded = account_proxy_client();
      if (!unguarded) continue;
      via = &*unguarded;
    }
    for (int i = 0; i < candidate.attempts; ++i) {
      if (i > 0) {
        if (past(settings, kProxyRetryPause)) return std::nullopt;
        pause(settings, kProxyRetryPause);
      }
      if (past(settings)) return std::nullopt;
      auto outcome = attempt(*via, candidate.address, referer, dir, stem, proxy);
      if (outcome.decided) return std::move(outcome.file);
    }
  }
  return std::nullopt;
}

std::optional<std::string> download_cover(std::string_view cover_url, std::string_view page_url,
                                          const std::filesystem::path& dir, const ImageProxy& proxy,
                                          const ImageFetchSettings& settings) {
  auto client = image_client();
  if (!client) return std::nullopt;
  auto resolved = resolve_image_url(page_url, cover_url);
  if (!resolved) return std::nullopt;
  return download_image(*client, *resolved, page_url, dir, settings.stem_prefix + "cover", proxy, settings);
}

void download_remote_images(const http::Client& client, std::string_view base,
                            std::string_view server_article_id, const std::filesystem::path& dir,
                            const std::vector<std::string>& names) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (names.empty()) return;

  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (;;) {
      const std::size_t index = next.fetch_add(1);
      if (index >= names.size() || stopping_for_exit()) return;
      const std::string& name = names[index];
      if (!is_safe_path_name(name)) continue;
      const std::string address = fmt::format("{}/images/{}/{}", base, server_article_id, name);
      if (!url::parse(address)) continue;
      http::Request request;
      request.url = address;
      request.max_body = kMaxImageBytes;
      request.want_body = [](int status) { return is_success(status); };
      request.abort = stopping_for_exit;
      auto response = client.send(request);
      if (!response || !is_success(response->status)) continue;
      if (response->body.empty() || response->body.size() > kMaxImageBytes) continue;
      write_picture(dir, name, response->body);
    }
  };
  const std::size_t count = std::min(names.size(), kRemoteImageWorkers);
  std::vector<std::jthread> workers;
  workers.reserve(count);
  for (std::size_t i = 0; i < count; ++i) workers.emplace_back(work);
}

std::expected<http::Client, http::Error> sync_image_client() {
  http::ClientOptions options;
  options.timeout = kImageTimeout;
  options.redirect_policy = own_service_redirects;
  options.guard_addresses = false;
  options.guard_other_origins = true;
  return http::Client::create(std::move(options));
}

std::string localize_images(std::string_view html, std::string_view page_url,
                            const std::filesystem::path& dir, const ImageProxy& proxy,
                            const ImageFetchSettings& settings) {
  static const auto pattern = regex::Regex::compile(R"re((?i)<img\b[^>]*?\bsrc\s*=\s*"([^"]*)")re");
  if (!pattern) return std::string(html);
  auto client = image_client();
  if (!client) return std::string(html);
  const ImageFetchSettings run = settings.deadline ? settings : settings.started();

  // A picture that is not saved keeps its address on the page, made
  // absolute so that it still loads in the reader, when that passes the host
  // check; otherwise its source goes.
  std::unordered_set<std::string> seen;
  Replacements replacements;
  std::size_t saved = 0;
  pattern->for_each(html, [&](const regex::Match& match) {
    std::string source(match[1]);
    if (source.empty() || !seen.insert(source).second) return true;
    auto resolved = resolve_image_url(page_url, source);
    if (!resolved) {
      replacements.emplace(std::move(source), std::nullopt);
      return true;
    }
    if (saved < kMaxArticlePictures && !past(run)) {
      const std::string stem = run.stem_prefix + std::to_string(saved + 1);
      if (auto file = download_image(*client, *resolved, page_url, dir, stem, proxy, run)) {
        ++saved;
        replacements.emplace(std::move(source), fmt::format("images/{}", *file));
        return true;
      }
    }
    std::string absolute = escape_html_attr(*resolved);
    if (absolute != source) replacements.emplace(std::move(source), std::move(absolute));
    return true;
  });
  return rewrite_sources(html, replacements);
}

std::string localize_pulled_images(std::string_view html, std::string_view base,
                                   std::string_view server_article_id,
                                   const std::filesystem::path& dir) {
  static const auto pattern = regex::Regex::compile(R"re(src="images/([^"]+)")re");
  if (!pattern) return std::string(html);
  std::vector<std::string> names;
  std::unordered_set<std::string> seen;
  pattern->for_each(html, [&](const regex::Match& match) {
    std::string name(match[1]);
    if (seen.insert(name).second) names.push_back(std::move(name));
    return true;
  });
  if (names.empty()) return std::string(html);

  std::vector<std::string> missing;
  for (const auto& name : names) {
    if (!file_present(dir, name)) missing.push_back(name);
  }
  if (!missing.empty()) {
    if (auto client = sync_image_client()) {
      download_remote_images(*client, base, server_article_id, dir, missing);
    }
  }
  // A picture that did not arrive points at the server instead; a password
  // in the server's address is never written into the article.
  const std::string shown_base = url::strip_userinfo(base);
  Replacements replacements;
  for (const auto& name : missing) {
    if (file_present(dir, name)) continue;
    replacements.emplace(fmt::format("images/{}", name),
                         fmt::format("{}/images/{}/{}", shown_base, server_article_id, name));
  }
  return rewrite_sources(html, replacements);
}

}  // namespace vorn::reading
