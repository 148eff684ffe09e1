// Where the reading state finds its store, and the working copies commands take.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "desktop/reading/state.hpp"
#include "tests/support/env_var.hpp"

namespace vorn::reading {
namespace {

using vorn::testing::EnvVar;

// Covers three settings in turn: the variable set, the variable empty with a home folder to fall
// back on, and neither available.
TEST(RuntimeReadingStore, TheVariableWinsOverHomeAndEmptyCountsAsUnset) {
  {
    EnvVar store("VORN_READING_STORE", "/somewhere/reading");
    // With no home folder to fall back on, a store can only come from the variable.
    EnvVar home("HOME", nullptr);  // never consulted
    auto found = runtime_reading_store();
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->root(), "/somewhere/reading");
  }
  {
    EnvVar store("VORN_READING_STORE", "");
    EnvVar home("HOME", "/home/someone");
    auto found = runtime_reading_store();
    ASSERT_TRUE(found.has_value());
    // An empty variable must not become an empty root; the path is built from the home folder
    // instead.
    EXPECT_EQ(found->root(), "/home/someone/.vorn/reading");
  }
  EnvVar store("VORN_READING_STORE", nullptr);
  EnvVar home("HOME", nullptr);
  ::testing::internal::CaptureStderr();
  // Having no store is not fatal: the reason goes to standard error once and the caller gets an
  // empty result.
  auto none = runtime_reading_store();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "reading store unavailable: could not resolve the current user's home directory\n");
  EXPECT_FALSE(none.has_value());
}

TEST(ReadingState, WithoutAStoreEveryWayInRefusesWithTheSameText) {
  const ReadingState state;
  EXPECT_EQ(state.working_copy().error(), kReadingUnavailable);
  // Even a complete proxy of the command's own does not get past the missing store.
  EXPECT_EQ(state.store_with_proxy(std::string("https://proxy.example/img?url="), std::nullopt, nullptr).error(),
            kReadingUnavailable);
  EXPECT_EQ(state.store_with_proxy(std::nullopt, std::nullopt, nullptr).error(), kReadingUnavailable);
}

TEST(ReadingState, CopiesAreRootedWhereTheStateIs) {
  const ReadingState state(ReadingStore("/data/reading"));
  // The root comes through unchanged; no folder has to exist for a copy to be taken.
  EXPECT_EQ(state.working_copy()->root(), "/data/reading");
  EXPECT_EQ(state.store_with_proxy(std::nullopt, std::nullopt, nullptr)->root(), "/data/reading");
}

TEST(ReadingState, TheCommandsOwnProxyWinsWhenItsBaseIsNotBlank) {
  // The state's own profile, with values unlike the command's, so each check shows which of the
  // two was used.
  ImageProxy own{"https://own.example/img?url=", "own-token", std::nullopt, false};
  const ReadingState state(ReadingStore("/data/reading", own));

  // A base with text, untrimmed, and no token: an empty token, no signer, bearer.
  auto fitted = state.store_with_proxy(std::string(" https://cmd.example/p?u= "), std::nullopt, nullptr);
  ASSERT_TRUE(fitted.has_value());
  // Blanks are looked at only to decide whether the base counts; the text itself is kept with its
  // spaces.
  EXPECT_EQ(fitted->image_proxy().base, " https://cmd.example/p?u= ");
  // The missing token does not fall back to "own-token": the command's profile replaces the
  // state's as a whole.
  EXPECT_EQ(fitted->image_proxy().token, "");
  EXPECT_FALSE(fitted->image_proxy().signer.has_value());
  EXPECT_FALSE(fitted->image_proxy().signed_);

  fitted = state.store_with_proxy(std::string("https://cmd.example/p?u="), std::string(" t "), nullptr);
  EXPECT_EQ(fitted->image_proxy().token, " t ");

  // Blank or absent bases (spaces, a full-width space): the copy keeps the
  // state's profile, and the state itself never changes.
  for (const std::optional<std::string>& blank :
       {std::optional<std::string>(), std::optional<std::string>("   "), std::optional<std::string>("\u3000")}) {
    // A token without a usable base has no effect, so the copy keeps "own-token". The full-width
    // space shows that blank covers more than ASCII spaces.
    auto kept = state.store_with_proxy(blank, std::string("ignored"), nullptr);
    EXPECT_EQ(kept->image_proxy().base, own.base);
    EXPECT_EQ(kept->image_proxy().token, own.token);
  }
  // The calls above changed only their copies, so later commands still start from the original
  // profile.
  EXPECT_EQ(state.store()->image_proxy().base, own.base);
}

}  // namespace
}  // namespace vorn::reading
