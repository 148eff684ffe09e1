// Pictures of saved articles: one picture downloaded into an article's images
// folder and named after what arrived, the two image proxies tried when the
// picture's own address fails (the configured one, with its token and
// device-signed headers, and the public one), and the parallel fetch of
// picture files the sync server already holds.
//
// Nothing here reports an error: a picture that cannot be saved gives
// nothing, and its caller keeps the picture's address. Files are written to
// a temporary name in the same folder and renamed into place, so a file that
// is present is always whole.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http.hpp"

#ifndef VORN_PUBLIC_IMAGE_PROXY
#define VORN_PUBLIC_IMAGE_PROXY "https://images.weserv.nl/?url="
#endif

namespace vorn::reading {

// What the device signer produces for one proxy request.
struct ProxyProof {
  // 12 random bytes, URL-safe base64 without padding (16 characters).
  std::string nonce;
  // Standard base64 of the DER ECDSA signature of "{payload}\n{ts}\n{nonce}".
  std::string sig;
  // Signing time in whole seconds since 1970 (0 before that).
  std::uint64_t ts = 0;
};

// Signs a payload text with the device key; nothing when the random source
// fails. Copies share what the callable holds (the key, in shared ownership);
// it must be safe to call from several threads at once.
using ProxySigner = std::function<std::optional<ProxyProof>(std::string_view payload)>;

// The image-proxy profile every download is given.
struct ImageProxy {
  // Address prefix of the configured proxy; the picture's address is appended.
  // Blank: no configured proxy.
  std::string base;
  // Access token for the configured proxy; blank: no authorisation.
  std::string token;
  // Signs requests to the configured proxy; absent without a device key.
  std::optional<ProxySigner> signer;
  // True: the X-Orlix-Token header family; false: Authorization: Bearer.
  // (Trailing underscore: `signed` is a keyword.)
  bool signed_ = false;
};

// The public image proxy's prefix (a build setting; it ends in "/?url=").
inline constexpr std::string_view kPublicImageProxy = VORN_PUBLIC_IMAGE_PROXY;

// 12 MiB; a body of exactly this size is saved.
inline constexpr std::size_t kMaxImageBytes = 12'582'912;
// At most this many sync-server files are fetched at once.
inline constexpr std::size_t kRemoteImageWorkers = 6;
// The pause before the second and third attempt of a proxy.
inline constexpr std::chrono::milliseconds kProxyRetryPause{1'000};

using Sleeper = std::function<void(std::chrono::milliseconds)>;

// The time one article save may spend on its pictures and cover together;
// pictures not fetched by then keep their addresses.
inline constexpr std::chrono::milliseconds kPictureBudget{60'000};

// How downloads behave beyond the profile: the public proxy's prefix, the
// pause between attempts, the time budget of one save's pictures and the
// stems' prefix. With a deadline, or once the reading library stops for the
// process's exit, no request and no pause starts any more. Tests point the public
// proxy at a loopback server and record pauses instead of sleeping.
struct ImageFetchSettings {
  std::string public_proxy = std::string(kPublicImageProxy);
  Sleeper sleep;  // empty: the thread sleeps
  std::chrono::milliseconds budget = kPictureBudget;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // Put before the stems of an article's pictures ("1", "2", ..., "cover"),
  // so that a save into a folder that already holds pictures never writes
  // over the ones the stored row refers to.
  std::string stem_prefix;

  // A copy whose deadline is `budget` from now.
  ImageFetchSettings started() const;
};

// Appends "?".
void push_question_mark(std::string& text);

// The proxy address of a picture: the prefix, unchanged, followed by the
// picture's host, path and (when it has one, also an empty one) "?" and query,
// nothing encoded again. Nothing for an unparsable, non-http(s) or private
// address, a blank prefix or an address without host.
std::optional<std::string> proxy_url(std::string_view address, std::string_view prefix);

// The headers of one request to `candidate`: Referer and Accept, then the
// configured proxy's token headers when the candidate begins with its base
// (X-Orlix-Token, X-Orlix-Ts, X-Orlix-Nonce, X-Orlix-Sig for a signed profile,
// the last three only with a proof; Authorization: Bearer otherwise).
http::Headers image_request_headers(std::string_view candidate, std::string_view referer,
                                    const ImageProxy& proxy);

// The extension for a picture: from the content type, else from the first
// bytes (JPEG, PNG, GIF, WebP); nothing for anything else.
std::optional<std::string> image_extension(std::string_view content_type, std::string_view body);

// Downloads a picture into `dir` as "{stem}.{ext}" and returns that name:
// first its own address (one attempt), then the configured proxy and the
// public proxy (three attempts each, a pause before the second and third).
// The first 2xx answer decides. Requests to the picture and the public proxy
// go through `client`; requests to the configured proxy of a signed profile
// (the account's own service) through an equal client without the address
// guard on that service's origin (a redirect away from it is guarded). A
// name that fails the store's unsafe-name check is never written.
std::optional<std::string> download_image(const http::Client& client, std::string_view address,
                                          std::string_view referer, const std::filesystem::path& dir,
                                          std::string_view stem, const ImageProxy& proxy,
                                          const ImageFetchSettings& settings = {});

// The cover through the image client, resolved against the page, stem "cover".
std::optional<std::string> download_cover(std::string_view cover_url, std::string_view page_url,
                                          const std::filesystem::path& dir, const ImageProxy& proxy,
                                          const ImageFetchSettings& settings = {});

// Fetches "{base}/images/{article id}/{name}" for every name into `dir` with
// at most six workers; unsafe names are skipped. Callers look at the folder
// to see what arrived.
void download_remote_images(const http::Client& client, std::string_view base,
                            std::string_view server_article_id, const std::filesystem::path& dir,
                            const std::vector<std::string>& names);

// The client for a sync server's picture files: 10 s, no address guard on
// the server's own origin (the server is the user's own choice); redirects
// followed as for pages, guarded once they leave that origin.
std::expected<http::Client, http::Error> sync_image_client();

// The article body with its pictures downloaded into `dir` and their src
// rewritten to "images/{file}" (at most 60, stems 1, 2, 3, ...; repeated
// addresses fetched once). A picture that is not saved points at its
// absolute address on the page when that passes `resolve_image_url` (so a
// relative source still loads in the reader); otherwise its src goes.
std::string localize_images(std::string_view html, std::string_view page_url,
                            const std::filesystem::path& dir, const ImageProxy& proxy,
                            const ImageFetchSettings& settings = {});
inline constexpr std::size_t kMaxArticlePictures = 60;

// A pulled article's "images/{name}" references fetched from the sync server
// when missing in `dir`; those still missing afterwards point at
// "{base}/images/{server article id}/{name}".
std::string localize_pulled_images(std::string_view html, std::string_view base,
                                   std::string_view server_article_id,
                                   const std::filesystem::path& dir);

}  // namespace vorn::reading
