// Files written inside a folder held open: never through a link, placed by
// a rename relative to the folder, and gone when not placed.
#include "base/atomic_write.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/fd.hpp"
#include "tests/support/temp_dir.hpp"

namespace vorn::base {
namespace {

namespace fs = std::filesystem;
using testing::entry_names;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(NewFileAt, PlacesByRenameAndNeverFollowsALink) {
  TempDir dir;
  fs::create_directories(dir / "in");
  write_file(dir / "outside", "keep me");
  fs::create_symlink(dir / "outside", dir / "in" / "picture");
  // A link where the temporary name would go is passed over too.
  fs::create_symlink(dir / "outside", dir / "in" / fmt::format(".vorn-tmp-{}-0", ::getpid()));
  const fsio::Fd folder(::open((dir / "in").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder);

  auto file = NewFileAt::write(folder.get(), "new bytes");
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->place("picture"), 0);
  EXPECT_FALSE(fs::is_symlink(dir / "in" / "picture"));
  EXPECT_EQ(read_file(dir / "in" / "picture"), "new bytes");
  EXPECT_EQ(read_file(dir / "outside"), "keep me");

  // Keeping what exists: EEXIST, and the file waits for another name.
  auto second = NewFileAt::write(folder.get(), "second");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->place("picture", true), EEXIST);
  EXPECT_EQ(second->place("other", true), 0);
  EXPECT_EQ(read_file(dir / "in" / "other"), "second");
  EXPECT_EQ(read_file(dir / "in" / "picture"), "new bytes");

  // Not placed: nothing is left behind but the planted link.
  { auto dropped = NewFileAt::write(folder.get(), "dropped"); }
  EXPECT_EQ(entry_names(dir / "in"),
            (std::vector<std::string>{fmt::format(".vorn-tmp-{}-0", ::getpid()), "other", "picture"}));
}

}  // namespace
}  // namespace vorn::base
