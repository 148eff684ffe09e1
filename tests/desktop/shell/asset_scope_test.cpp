/*
 * Follows an asset URL to the bytes of a file without opening a window: asset_url encodes a path,
 * decode_asset_path undoes that, and read_asset opens the file below a root or returns an
 * AssetStatus. The first tests need no files. The others share a scratch home folder with links
 * and neighbours placed around the root. Two tests run once for each lookup method, which must
 * give the same answers, and one of them changes the folder while it is being read.
 */
#include "desktop/shell/asset_scope.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "tests/support/temp_dir.hpp"

namespace vorn::shell {
namespace {

namespace fs = std::filesystem;
using vorn::testing::TempDir;
using vorn::testing::write_file;

// The first slash belongs to the URL and is dropped before decoding, so "/%2Fhome" and "//home"
// both give "/home". What is left must be an absolute path: "/" leaves nothing and "/relative%2Fa"
// leaves "relative/a", and both are bad requests.
TEST(AssetScope, DecodesTheRequestedPath) {
  struct Case {
    const char* encoded;
    std::expected<std::string, AssetStatus> want;
  };
  // Hex digits may be in either case. A cut-off "%2" or a "%zz" is refused, not passed on as
  // literal text.
  const Case cases[] = {
      {"/%2Fhome%2Fu%2Fa.png", "/home/u/a.png"},
      {"/%2fhome%2fu%2F%E5%9B%BE%20x.png", "/home/u/图 x.png"},
      {"//home/u/a.png", "/home/u/a.png"},
      {"/%2Fa%252Fb", "/a%2Fb"},  // decoded once only
      {"/%2Fa%00b", std::unexpected(AssetStatus::BadRequest)},
      {"/%2Fa%2", std::unexpected(AssetStatus::BadRequest)},
      {"/%2Fa%zz", std::unexpected(AssetStatus::BadRequest)},
      {"/relative%2Fa", std::unexpected(AssetStatus::BadRequest)},
      {"/", std::unexpected(AssetStatus::BadRequest)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoded);
    // std::expected compares value with value and error with error, so one check covers both kinds
    // of case.
    EXPECT_EQ(decode_asset_path(c.encoded), c.want);
  }
}

// Encoding works on UTF-8 bytes, so one Chinese character becomes three escapes, while quotes and
// dots stay.
TEST(AssetScope, UrlConversionRoundTrips) {
  std::string path = "/home/王/a b/#?%&+'x'.png";
  std::string url = asset_url("orlix-asset://localhost", path);
  EXPECT_EQ(url, "orlix-asset://localhost/%2Fhome%2F%E7%8E%8B%2Fa%20b%2F%23%3F%25%26%2B'x'.png");
  // Cutting off scheme and host leaves "/%2Fhome...", the form the decoder takes.
  EXPECT_EQ(decode_asset_path(url.substr(std::string("orlix-asset://localhost").size())), path);
}

class AssetScopeFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path() / "home" / ".vorn" / "reading";
    fs::create_directories(root_ / "images" / "r1");
    write_file(root_ / "images" / "r1" / "cover.png", "PNG");
    write_file(root_ / "图 片.jpg", "JPG");
    // This folder's path begins with the root's full path as text, so a plain prefix comparison
    // would take it for part of the root.
    fs::create_directories(dir_.path() / "home" / ".vorn" / "reading-evil");
    write_file(dir_.path() / "home" / ".vorn" / "reading-evil" / "x.png", "EVIL");
    write_file(dir_.path() / "home" / ".vorn" / "auth.json", "SECRET");
    fs::create_symlink(dir_.path() / "home" / ".vorn" / "auth.json", root_ / "escape.png");
    fs::create_symlink(root_ / "images" / "r1" / "cover.png", root_ / "inside-link.png");
    // Leads from inside the root to its parent, where auth.json lies. The next link goes the other
    // way, from outside to the root.
    fs::create_symlink(dir_.path() / "home" / ".vorn", root_ / "up");
    fs::create_symlink(root_, dir_.path() / "reading-link");
  }
  std::string root() const { return root_.string(); }
  // Joining doesn't normalise: "..", "." and doubled slashes reach read_asset as written. The
  // argument must be relative, as an absolute path would replace the root.
  std::string at(const fs::path& rel) const { return (root_ / rel).string(); }

  TempDir dir_;
  fs::path root_;
};

// Tests declared with TEST_P on this class run twice and must pass GetParam() to read_asset; the
// plain fixture's tests use its default method.
class AssetScopeMethods : public AssetScopeFiles, public ::testing::WithParamInterface<BeneathMethod> {};

INSTANTIATE_TEST_SUITE_P(BothWays, AssetScopeMethods,
                         ::testing::Values(BeneathMethod::Best, BeneathMethod::ComponentWalk));

TEST_P(AssetScopeMethods, ServesRegularFilesBelowTheRootOnly) {
  const std::string vorn = (dir_.path() / "home" / ".vorn").string();
  struct Case {
    std::string requested;
    std::expected<std::string, AssetStatus> want;  // bytes served
  };
  // Leaving the root, meeting a link or naming a folder is Forbidden; a name that doesn't exist,
  // even one below a regular file, is NotFound. For "up/../images/r1/cover.png" folding removes
  // "up" first. Left to the file system, "up/.." would lead to "home", which has no images folder.
  const Case cases[] = {
      {at("images/r1/cover.png"), "PNG"},
      {at("图 片.jpg"), "JPG"},
      {at("images/../images/r1/cover.png"), "PNG"},
      {at("images//r1/./cover.png"), "PNG"},
      // No link is followed, not even one that stays inside the root.
      {at("inside-link.png"), std::unexpected(AssetStatus::Forbidden)},
      {at("up/../images/r1/cover.png"), "PNG"},  // ".." folds before any lookup
      // The root is reached by its configured or canonical path only.
      {(dir_.path() / "reading-link" / "images" / "r1" / "cover.png").string(),
       std::unexpected(AssetStatus::Forbidden)},
      {at("../auth.json"), std::unexpected(AssetStatus::Forbidden)},
      {at("images/../../auth.json"), std::unexpected(AssetStatus::Forbidden)},
      {at("escape.png"), std::unexpected(AssetStatus::Forbidden)},
      {at("up/auth.json"), std::unexpected(AssetStatus::Forbidden)},
      {vorn + "/reading-evil/x.png", std::unexpected(AssetStatus::Forbidden)},
      {vorn + "/auth.json", std::unexpected(AssetStatus::Forbidden)},
      {"/etc/passwd", std::unexpected(AssetStatus::Forbidden)},
      {root(), std::unexpected(AssetStatus::Forbidden)},
      {at("images"), std::unexpected(AssetStatus::Forbidden)},
      {at("missing.png"), std::unexpected(AssetStatus::NotFound)},
      {at("images/r1/cover.png/x"), std::unexpected(AssetStatus::NotFound)},
      {"relative/a.png", std::unexpected(AssetStatus::BadRequest)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requested);
    auto got = read_asset(root(), c.requested, GetParam());
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << static_cast<int>(got.error());
      EXPECT_EQ(got->bytes, *c.want);
    } else {
      // The path is printed only when the check fails, which is when there is a value to read it
      // from.
      ASSERT_FALSE(got.has_value()) << got->path;
      EXPECT_EQ(got.error(), c.want.error());
    }
  }
}

// The first path has its percent signs encoded again, so "%2e%2e" is an ordinary name after
// decoding. The two real ".." then remove that name and "images", leaving auth.json directly in
// the root, where there is none.
TEST_F(AssetScopeFiles, PercentEncodedTraversalIsResolvedBeforeTheCheck) {
  auto url = asset_url("o://h", at("images/%2e%2e/../../auth.json"));
  auto decoded = decode_asset_path(url.substr(5));
  ASSERT_TRUE(decoded.has_value());
  // "%2e%2e" reaches the file system as a literal name, not as "..".
  EXPECT_EQ(read_asset(root(), *decoded).error(), AssetStatus::NotFound);
  // Here the escapes are pasted in raw and do decode to "..". "images/../../auth.json" then ends
  // one level above the root. The leading slash is cut because "%2F" supplies it.
  auto dotdot = decode_asset_path(fmt::format("/%2F{}", at("images/%2E%2E/%2E%2E/auth.json").substr(1)));
  ASSERT_TRUE(dotdot.has_value());
  EXPECT_EQ(read_asset(root(), *dotdot).error(), AssetStatus::Forbidden);
}

// The link is refused as a spelling when the root is configured by its real path, but accepted
// here because it is the configured root. Both spellings report the same canonical path.
TEST_F(AssetScopeFiles, AConfiguredRootThatIsALinkServesBelowIt) {
  const fs::path linked = dir_.path() / "reading-link";
  for (const auto& requested : {linked / "images" / "r1" / "cover.png", root_ / "images" / "r1" / "cover.png"}) {
    auto got = read_asset(linked.string(), requested.string());
    ASSERT_TRUE(got.has_value()) << requested;
    EXPECT_EQ(got->bytes, "PNG");
    EXPECT_EQ(got->path, (fs::canonical(root_) / "images" / "r1" / "cover.png").string());
  }
}

// A folder on the requested path is swapped for a link to the outside, back and
// forth, while requests run: no request may ever be served the outside file.
TEST_P(AssetScopeMethods, AFolderSwappedForALinkNeverServesTheOutside) {
  const fs::path outside = dir_.path() / "outside";
  fs::create_directories(outside);
  write_file(outside / "x.png", "OUTSIDE");
  fs::create_directories(root_ / "swap");
  write_file(root_ / "swap" / "x.png", "INSIDE");
  fs::create_symlink(outside, root_ / "swap-link");

  std::atomic<bool> stop = false;
  std::thread swapper([&] {
    const std::string a = (root_ / "swap").string();
    const std::string b = (root_ / "swap-link").string();
    while (!stop.load(std::memory_order_relaxed)) {
      // The exchange is atomic, so the name "swap" exists at every moment, as either the folder or
      // the link. It needs both names on one file system.
      ASSERT_EQ(::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE), 0);
    }
  });
  const std::string requested = at("swap/x.png");
  int served = 0;
  int escaped = 0;
  for (int i = 0; i < 20000; ++i) {
    auto got = read_asset(root(), requested, GetParam());
    // Failures are expected while the link is in place and are not counted.
    if (!got) continue;
    ++served;
    if (got->bytes != "INSIDE") ++escaped;
  }
  stop = true;
  // The thread uses locals of this test by reference, so it must end before they go.
  swapper.join();
  EXPECT_EQ(escaped, 0) << "of " << served << " files served";
  // Without this the test would also pass if every read failed.
  EXPECT_GT(served, 0);
}

// The requested file exists, but with no root to hold it the answer is NotFound.
TEST_F(AssetScopeFiles, MissingRootServesNothing) {
  EXPECT_EQ(read_asset((dir_.path() / "nowhere").string(), at("images/r1/cover.png")).error(),
            AssetStatus::NotFound);
  EXPECT_EQ(read_asset("", at("images/r1/cover.png")).error(), AssetStatus::NotFound);
}

}  // namespace
}  // namespace vorn::shell
