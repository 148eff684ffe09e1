// The environment scan over fixture folders, one per kind of file.
#include "core/workspace/environment.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace vorn::profile {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;
using Strings = std::vector<std::string>;

// Exercises the environment scan against real files in a temporary folder, then checks the JSON
// form of its result. A test writes fixtures with put, calls scan, and compares the returned lists
// exactly, so order and duplicates are part of what is asserted. Several tests write and scan more
// than once in the same folder, so files from earlier steps still count in later ones. The JSON
// test at the end needs no folder and builds its value by hand.
class Scan : public ::testing::Test {
 protected:
  // Writing a name again replaces the earlier content, which lets a test rescan the same file in
  // several forms.
  void put(std::string_view name, std::string_view text) { write_file(tmp_ / name, text); }
  ObservedEnvironment scan() { return scan_environment(tmp_.path()); }
  TempDir tmp_;
};

// The scripts are written as test, build, dev but expected as build, dev, test, so commands follow
// name order rather than file order.
TEST_F(Scan, PackageJsonScriptsManagerAndRuntimes) {
  put("package.json", R"({
    "scripts": {"test": "vitest", "build": "vite build", "dev": "vite"},
    "packageManager": "pnpm@9.1.0",
    "devDependencies": {"vite": "7", "typescript": "5"},
    "dependencies": {"react": "19", "tauri": "2"}
  })");
  // The packageManager field outranks this lock file: the result is pnpm, and yarn.lock is missing
  // from the source files.
  put("yarn.lock", "");
  const ObservedEnvironment env = scan();
  EXPECT_EQ(env.package_manager, "pnpm");
  EXPECT_EQ(env.commands, (std::vector<ObservedCommand>{{"build", "package.json"}, {"dev", "package.json"},
                                                        {"test", "package.json"}}));
  EXPECT_EQ(env.runtimes, (Strings{"typescript", "vite", "react", "tauri", "node"}));
  EXPECT_EQ(env.source_files, Strings{"package.json"});
}

// The name is what stands before the first @, so "bun@1@2" gives bun, a field without @ is taken
// whole, and "@scope" gives an empty name.
TEST_F(Scan, PackageManagerFieldForms) {
  struct Case {
    std::string field;
    std::string manager;
  };
  for (const Case& c : {Case{"\"yarn\"", "yarn"}, Case{"\"@scope\"", ""}, Case{"\"bun@1@2\"", "bun"}}) {
    put("package.json", "{\"packageManager\":" + c.field + "}");
    EXPECT_EQ(scan().package_manager, c.manager) << c.field;
  }
  // A number is no usable field, so the choice falls to the lock file, which is then listed as a
  // source.
  put("package.json", "{\"packageManager\": 3}");
  put("package-lock.json", "{}");
  const ObservedEnvironment env = scan();
  EXPECT_EQ(env.package_manager, "npm");
  EXPECT_EQ(env.source_files, (Strings{"package.json", "package-lock.json"}));
}

TEST_F(Scan, OnlyTheFirstFiftyDependencyKeysCount) {
  std::string deps;
  // Indexes 0 to 53 give a00 to a53, which sort before react; 54 to 59 give z54 to z59, which sort
  // after it.
  for (int i = 0; i < 60; ++i) {
    // Keys d00..d59 sort before "react" except those placed after it below.
    deps += fmt::format("\"{}\":\"1\",", i < 54 ? fmt::format("a{:02}", i) : fmt::format("z{:02}", i));
  }
  put("package.json", "{\"dependencies\":{" + deps + "\"react\":\"19\"}}");
  // react sorts 55th of 61 keys in byte order: beyond the first 50.
  EXPECT_EQ(scan().runtimes, Strings{"node"});
  // Control case: with react as the sole key it is reported, so its absence above comes from the
  // key limit.
  put("package.json", "{\"dependencies\":{\"react\":\"19\"}}");
  EXPECT_EQ(scan().runtimes, (Strings{"react", "node"}));
}

TEST_F(Scan, OversizedOrBrokenPackageJsonStillMeansNode) {
  // Valid JSON of more than 600 KiB: the script "a" is not reported and the file is no source, yet
  // its presence still yields node.
  put("package.json", "{\"scripts\":{\"a\":\"" + std::string(600 * 1024, 'x') + "\"}}");
  ObservedEnvironment env = scan();
  EXPECT_TRUE(env.commands.empty());
  EXPECT_TRUE(env.source_files.empty());
  EXPECT_EQ(env.runtimes, Strings{"node"});

  // Malformed text that could be read does count as a source, unlike the oversized file.
  put("package.json", "{ not json");
  env = scan();
  EXPECT_EQ(env.source_files, Strings{"package.json"});
  EXPECT_EQ(env.runtimes, Strings{"node"});

  // These bytes are not valid UTF-8, and the file is handled like the oversized one: node, but no
  // source entry.
  put("package.json", "\xff\xfe{}");
  env = scan();
  EXPECT_TRUE(env.source_files.empty());
  EXPECT_EQ(env.runtimes, Strings{"node"});
}

// With both lock files present npm wins over cargo. Cargo.toml adds rust and a source entry, while
// Cargo.lock adds neither.
TEST_F(Scan, NpmAndCargoTogether) {
  put("package.json", "{}");
  put("package-lock.json", "{}");
  put("Cargo.toml", "");
  put("Cargo.lock", "");
  const ObservedEnvironment env = scan();
  EXPECT_EQ(env.package_manager, "npm");
  EXPECT_EQ(env.runtimes, (Strings{"node", "rust"}));
  EXPECT_EQ(env.source_files, (Strings{"package.json", "package-lock.json", "Cargo.toml"}));
}

// Without Cargo.toml the lock file sets the manager but gives no rust runtime.
TEST_F(Scan, CargoLockAloneDecidesAndPythonAndGo) {
  put("Cargo.lock", "");
  put("requirements.txt", "");
  put("go.mod", "");
  ObservedEnvironment env = scan();
  EXPECT_EQ(env.package_manager, "cargo");
  EXPECT_EQ(env.runtimes, (Strings{"python", "go"}));
  EXPECT_EQ(env.source_files, (Strings{"requirements.txt", "go.mod"}));
  // Once pyproject.toml exists it takes the place of requirements.txt in the sources, although
  // both files are still there.
  put("pyproject.toml", "");
  env = scan();
  EXPECT_EQ(env.source_files, (Strings{"pyproject.toml", "go.mod"}));
}

TEST_F(Scan, MakefileTargets) {
  // Three names survive: build, test and lint, the last with its surrounding spaces trimmed.
  // Assignments, the dotted .PHONY, the recipe line, the comment, the two-word "a b", "x=1" and
  // the empty name are dropped. The second build rule is kept as a duplicate.
  put("Makefile",
      "CC := cc\n"
      ".PHONY: test\n"
      "build: deps\r\n"
      "\tcc -o x x.c\n"
      "# comment: no\n"
      "test:\n"
      "a b: c\n"
      "  lint  : \n"
      "build:\n"
      "x=1: y\n"
      ":\n");
  put("package.json", R"({"scripts":{"build":"x"}})");
  const ObservedEnvironment env = scan();
  // Commands from package.json come first although it was written last, and the shared name build
  // does not merge across files.
  EXPECT_EQ(env.commands, (std::vector<ObservedCommand>{{"build", "package.json"},
                                                        {"build", "Makefile"},
                                                        {"test", "Makefile"},
                                                        {"lint", "Makefile"},
                                                        {"build", "Makefile"}}));
  EXPECT_EQ(env.source_files, (Strings{"package.json", "Makefile"}));
}

TEST_F(Scan, ComposeFilesServicesAndPorts) {
  // The blank line ends the ports list, so 9999:9999 is not reported, and neither is the
  // environment item A=1.
  put("docker-compose.yml",
      "services:\n"
      "  db:\n"
      "    image: postgres\n"
      "    ports:\n"
      "      - \"5432:5432\"\n"
      "      - 8080:80 # web\n"
      "\n"
      "      - 9999:9999\n"
      "  web:\n"
      "    ports:\n"
      "      - '3000:3000'\n"
      "    environment:\n"
      "      - A=1\n");
  // A tag on the services node does not hide its keys, while the top-level ports list contributes
  // nothing.
  put("compose.yaml",
      "services: !tagged\n"
      "  cache: {}\n"
      "  db: {}\n"
      "ports:\n"
      "  - 1:1\n");
  const ObservedEnvironment env = scan();
  EXPECT_EQ(env.source_files, (Strings{"docker-compose.yml", "compose.yaml"}));
  // Services are not deduplicated, so db appears once per file.
  EXPECT_EQ(env.services, (Strings{"db", "web", "cache", "db"}));
  // Entries stay close to the raw text: double quotes are removed, but single quotes and a
  // trailing comment remain.
  EXPECT_EQ(env.ports, (Strings{"5432:5432", "8080:80 # web", "'3000:3000'"}));
}

TEST_F(Scan, UnparsableComposeStillGivesPortsAndUnreadableOnesTheirName) {
  // The unclosed bracket makes the YAML unparsable, so services stay empty; 1:2 is still found
  // because ports do not depend on a successful parse.
  put("compose.yml", "services: [unclosed\n  ports:\n    - 1:2\n");
  put("docker-compose.yaml", std::string(600 * 1024, '#'));
  const ObservedEnvironment env = scan();
  EXPECT_EQ(env.source_files, (Strings{"docker-compose.yaml", "compose.yml"}));
  EXPECT_TRUE(env.services.empty());
  EXPECT_EQ(env.ports, Strings{"1:2"});
}

// A name is the trimmed text before the equals sign, so "export TOKEN" keeps its prefix and "A =
// 1" gives A. Lines without a sign or a name are skipped, and a repeated name keeps its first
// position. The template with an invalid byte adds its file name but no variable.
TEST_F(Scan, EnvExampleNamesOnceAcrossFiles) {
  put(".env.example", "# c\nDATABASE_URL=postgres://secret\n\n  export TOKEN=x\nNOEQUALS\n=empty\nA = 1\n");
  put(".env.sample", "DATABASE_URL=other\nB=2\n");
  put(".env.template", std::string("\xff=1\n"));
  const ObservedEnvironment env = scan();
  EXPECT_EQ(env.env_var_names, (Strings{"DATABASE_URL", "export TOKEN", "A", "B"}));
  EXPECT_EQ(env.source_files, (Strings{".env.example", ".env.sample", ".env.template"}));
}

TEST_F(Scan, LinksOutOfTheProjectAndSpecialFilesAreNotRead) {
  TempDir outside;
  write_file(outside / "package.json", R"({"scripts":{"steal":"x"}})");
  write_file(outside / "Cargo.toml", "");
  // A link leading outside counts as absent: not even its presence gives node or rust, in contrast
  // to an oversized package.json.
  fs::create_symlink(outside / "package.json", tmp_ / "package.json");
  fs::create_symlink(outside / "Cargo.toml", tmp_ / "Cargo.toml");
  // A link that stays inside is followed.
  fs::create_directory(tmp_ / "build");
  write_file(tmp_ / "build" / "Makefile.in", "all:\n");
  // The command's source is the link's own name, Makefile, not the target Makefile.in.
  fs::create_symlink(tmp_ / "build" / "Makefile.in", tmp_ / "Makefile");
  // A FIFO never blocks the scan, and a folder is no file to read.
  ASSERT_EQ(::mkfifo((tmp_ / ".env.example").c_str(), 0600), 0);
  // The folder and the FIFO still appear among the sources by name, though neither supplies
  // services or variables.
  fs::create_directory(tmp_ / "compose.yml");
  const ObservedEnvironment env = scan();
  EXPECT_EQ(env.commands, (std::vector<ObservedCommand>{{"all", "Makefile"}}));
  EXPECT_EQ(env.runtimes, Strings{});
  EXPECT_EQ(env.source_files, (Strings{"Makefile", "compose.yml", ".env.example"}));
}

// A missing root gives a default-constructed result instead of an error.
TEST_F(Scan, MissingFolderObservesNothing) {
  EXPECT_EQ(scan_environment(tmp_ / "gone"), ObservedEnvironment{});
}

// The text is compared exactly, so key order and spacing are fixed; an unset manager is written as
// null and empty lists as [].
TEST(ObservedJson, CompactInKeyOrderAndReadBack) {
  ObservedEnvironment env;
  env.runtimes = {"node"};
  env.commands = {{"build", "Makefile"}};
  env.ports = {"1:1"};
  EXPECT_EQ(observed_json(env),
            R"({"package_manager":null,"runtimes":["node"],"commands":[{"name":"build","source":"Makefile"}],)"
            R"("services":[],"ports":["1:1"],"env_var_names":[],"source_files":[]})");
  EXPECT_EQ(parse_observed(observed_json(env)), env);
  // Repeats the round trip with a manager set, since the first one covered the null form.
  env.package_manager = "npm";
  EXPECT_EQ(parse_observed(observed_json(env)), env);
}

}  // namespace
}  // namespace vorn::profile
