// The project contract: reading .orlix/project.yaml and checking it against a
// project root built in a temporary folder.
#include "core/agents/contract.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/support/temp_dir.hpp"

namespace vorn::contract {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// A project root whose contract file holds `yaml`.
fs::path write_contract(const TempDir& dir, std::string_view yaml) {
  // The folder has to exist before the file is written into it. create_directories accepts a
  // folder that is already there, so a second call on the same root just replaces the contract
  // text.
  fs::create_directories(dir / ".orlix");
  write_file(contract_path(dir.path()), yaml);
  return contract_path(dir.path());
}

// Loads the contract of `root`; the text of the error, or the report.
std::string load_error(const fs::path& root) {
  // The result has two layers: an error, or an optional that is empty when the root has no
  // contract. This helper tests the outer layer alone, so a root without a contract also yields
  // "loaded".
  auto loaded = load_contract(root);
  if (loaded) return "loaded";
  return loaded.error().display();
}

// Runs both steps as a caller would. The path and the contract from the load are handed to the
// check together, and a missing contract becomes two empty optionals, which the check reports as a
// finding rather than a failure.
ContractReport load_and_check(const fs::path& root) {
  auto loaded = load_contract(root);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and this function must
  // return a report. The streamed text is evaluated on failure alone, so error() is not called on
  // a successful load.
  EXPECT_TRUE(loaded.has_value()) << loaded.error().display();
  // Guards both layers before the double dereference below, outer one first. After a failed load
  // the caller still gets a report, the one for a root without a contract, and its own comparisons
  // carry on.
  if (!loaded || !*loaded) return check_contract(std::nullopt, std::nullopt, root);
  return check_contract((*loaded)->path, (*loaded)->contract, root);
}

// Builds an expected finding in one short expression for the tables below. Leaving out the path
// means the finding must carry none, which differs from an empty string: an empty document path is
// reported with "" as its path.
ContractFinding f(std::string rule, Severity severity, std::string message,
                  std::optional<std::string> path = std::nullopt) {
  return ContractFinding{std::move(rule), severity, std::move(message), std::move(path)};
}

// Short names keep the rows of expected findings readable, where severity is often the one thing
// that changes between two enforcement modes.
constexpr Severity E = Severity::Error;
constexpr Severity W = Severity::Warning;

// A missing contract passes through the loader as success with an empty optional. It turns into an
// error finding in the check, so the two calls are tested one after the other here.
TEST(ContractLoad, NoContractIsOneFindingAndGuided) {
  TempDir root;
  auto loaded = load_contract(root.path());
  ASSERT_TRUE(loaded.has_value());
  EXPECT_FALSE(loaded->has_value());
  ContractReport report = check_contract(std::nullopt, std::nullopt, root.path());
  EXPECT_EQ(report.findings,
            (std::vector{f("OPC001", E,
                           "no project contract found; expected .orlix/project.yaml under the project root",
                           ".orlix/project.yaml")}));
  // With no policy to read, the report falls back to guided enforcement.
  EXPECT_EQ(report.enforcement, Enforcement::Guided);
  EXPECT_EQ(report.contract_path, std::nullopt);
  // The whole string is compared, so key order, the lower-case names and the null for an absent
  // contract path are all part of the expected output.
  EXPECT_EQ(report_json(report),
            R"({"contract_path":null,"enforcement":"guided","findings":[{"rule":"OPC001","severity":"error",)"
            R"("message":"no project contract found; expected .orlix/project.yaml under the project root",)"
            R"("path":".orlix/project.yaml"}]})");
}

// One document mixes block and flow style, quoted nothing, and leaves some optional fields out, so
// it covers the defaults as well as the values that are written.
TEST(ContractLoad, ReadsEveryField) {
  TempDir root;
  const fs::path path = write_contract(root, R"(schema_version: 1
project:
  id: 42
  name: Demo
  description: ~
sources:
  - id: main
    path: VORN.md
    role: primary
  - {id: docs, path: docs/TODO.md}
documents:
  plan: {path: PLAN.md}
  tasks: {path: VORN.md, auxiliary: true}
  plan: {path: docs/plan.md}
policy:
  agent_instructions: AGENTS.md
  enforcement: enforced
  checks:
    require_test_evidence: true
)");
  auto loaded = load_contract(root.path());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ((*loaded)->path, path);
  const ProjectContract& c = (*loaded)->contract;
  EXPECT_EQ(c.schema_version, 1u);
  // The unquoted number 42 arrives as the string "42", the explicit null description becomes an
  // empty optional, and the status that the text leaves out becomes "active".
  EXPECT_EQ(c.project, (ProjectMeta{"42", "Demo", std::nullopt, "active"}));
  // Sources keep the order of the text. The second one has no role, which stays empty instead of
  // taking a default name.
  EXPECT_EQ(c.sources, (std::vector<SourceDecl>{{"main", "VORN.md", "primary"},
                                                 {"docs", "docs/TODO.md", std::nullopt}}));
  // Role order, and a repeated role keeps the later entry.
  std::vector<std::pair<DocumentRole, DocumentRef>> documents(c.documents.begin(), c.documents.end());
  // The text lists plan, tasks, plan. Three entries become two: tasks comes first by role, and
  // plan holds docs/plan.md with auxiliary defaulting to false.
  EXPECT_EQ(documents, (std::vector<std::pair<DocumentRole, DocumentRef>>{
                           {DocumentRole::Tasks, {"VORN.md", true}},
                           {DocumentRole::Plan, {"docs/plan.md", false}}}));
  EXPECT_EQ(c.policy.agent_instructions, "AGENTS.md");
  EXPECT_EQ(c.policy.skill, std::nullopt);
  EXPECT_EQ(c.policy.enforcement, Enforcement::Enforced);
  // Just the middle check is switched on in the text; the two that it leaves out are false.
  EXPECT_EQ(c.policy.checks, (Checks{false, true, false}));
}

// Texts that are not a valid contract, and the reader's message for each.
TEST(ContractLoad, InvalidContractsNameTheProblem) {
  const std::string minimal = "schema_version: 1\nproject: {id: p, name: P}\n";
  struct Case {
    std::string yaml;
    // The reader's part of the message; the loop below puts the prefix with the file's path in
    // front of it.
    std::string message;
  };
  // Positions count from 1 and point at the offending node: "schema_version: " is 16 characters
  // long, so its bad value sits at column 17. A missing field points at the start of the mapping
  // that lacks it. An empty node differs from a written null: "project:" reads as a mapping
  // without id, while "project: ~" is a type error. The words yes and on are strings, not
  // booleans. The last row opens 3000 brackets against a limit of 500, and the depth message wins
  // over the missing closing brackets.
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value"},
      {"# nothing but a comment\n", "EOF while parsing a value"},
      {"---\n", "missing field `schema_version` at line 2 column 1"},
      {"~\n", "invalid type: unit value, expected struct ProjectContract"},
      {"null\n", "invalid type: unit value, expected struct ProjectContract"},
      {"- a\n", "invalid type: sequence, expected struct ProjectContract at line 1 column 1"},
      {minimal + "---\n" + minimal,
       "deserializing from YAML containing more than one document is not supported"},
      {minimal + "extra: 1\n",
       "unknown field `extra`, expected one of `schema_version`, `project`, `sources`, `documents`, "
       "`policy` at line 3 column 1"},
      {minimal + "schema_version: 1\n", "duplicate field `schema_version` at line 3 column 1"},
      {"project: {id: p, name: P}\n", "missing field `schema_version` at line 1 column 1"},
      {"schema_version: -1\nproject: {id: p, name: P}\n",
       "invalid value: integer `-1`, expected u32 at line 1 column 17"},
      {"schema_version: 4294967296\nproject: {id: p, name: P}\n",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 17"},
      {"schema_version: '1'\nproject: {id: p, name: P}\n",
       "invalid type: string \"1\", expected u32 at line 1 column 17"},
      {"schema_version: 1\n", "missing field `project` at line 1 column 1"},
      {"schema_version: 1\nproject:\n", "project: missing field `id` at line 3 column 1"},
      {"schema_version: 1\nproject: ~\n",
       "project: invalid type: unit value, expected struct ProjectMeta at line 2 column 10"},
      {"schema_version: 1\nproject: {id: p}\n", "project: missing field `name` at line 2 column 10"},
      {"schema_version: 1\nproject: {id: p, name: P, owner: me}\n",
       "project: unknown field `owner`, expected one of `id`, `name`, `description`, `status` at line 2 "
       "column 27"},
      {"schema_version: 1\nproject: {id: [p], name: P}\n",
       "project: invalid type: sequence, expected a string at line 2 column 15"},
      {minimal + "sources: {id: a}\n", "sources: invalid type: map, expected a sequence at line 3 column 10"},
      {minimal + "sources:\n  - {id: a}\n", "sources[0]: missing field `path` at line 4 column 5"},
      {minimal + "documents:\n  readme: {path: README.md}\n",
       "documents: unknown variant `readme`, expected one of `tasks`, `plan`, `architecture`, `progress`, "
       "`runbook`, `decisions`, `environment`, `handoff`, `agent_instructions` at line 4 column 3"},
      {minimal + "documents:\n  plan: {path: P.md, auxiliary: yes}\n",
       "documents.plan: invalid type: string \"yes\", expected a boolean at line 4 column 33"},
      {minimal + "documents: [plan]\n",
       "documents: invalid type: sequence, expected a map at line 3 column 12"},
      {minimal + "documents:\n  plan: {path: P.md, path: Q.md}\n",
       "documents.plan: duplicate field `path` at line 4 column 22"},
      {minimal + "policy: {enforcement: strict}\n",
       "policy: unknown variant `strict`, expected one of `observe`, `guided`, `enforced` at line 3 "
       "column 23"},
      {minimal + "policy: {enforcement: Enforced}\n",
       "policy: unknown variant `Enforced`, expected one of `observe`, `guided`, `enforced` at line 3 "
       "column 23"},
      {minimal + "policy:\n  checks: {require_session_handoff: on}\n",
       "policy.checks: invalid type: string \"on\", expected a boolean at line 4 column 37"},
      {minimal + "policy:\n  checks: {require_review: true}\n",
       "policy.checks: unknown field `require_review`, expected one of "
       "`require_task_reference_for_completion`, `require_test_evidence`, `require_session_handoff` at "
       "line 4 column 12"},
      {minimal + "policy: {enforcement: \"observe\x07\"}\n",
       "control character U+0007 is not allowed in YAML at line 3 column 31"},
      {minimal + "sources: " + std::string(3000, '[') + "\n",
       "YAML nesting deeper than 500 levels is not supported"},
  };
  for (const Case& c : cases) {
    // Puts the YAML text into any failure message, since the rows share the same assertion.
    SCOPED_TRACE(c.yaml);
    TempDir root;
    const fs::path path = write_contract(root, c.yaml);
    // A row that unexpectedly loads makes load_error return "loaded", so it fails here with a
    // plain difference instead of reading an error that does not exist.
    EXPECT_EQ(load_error(root.path()),
              fmt::format("invalid configuration {}: {}", path.string(), c.message));
  }
}

// A key with nothing after it is accepted for sources, documents and policy. Scalars read into
// string fields keep their spelling, so 007 does not become 7 and 1.50 does not become 1.5.
TEST(ContractLoad, EmptyNodesReadAsEmptyAndNumbersAsWritten) {
  TempDir root;
  write_contract(root, "schema_version: 1\nproject: {id: 007, name: 1.50}\nsources:\ndocuments:\npolicy:\n");
  auto loaded = load_contract(root.path());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
  const ProjectContract& c = (*loaded)->contract;
  EXPECT_EQ(c.project.id, "007");
  EXPECT_EQ(c.project.name, "1.50");
  EXPECT_TRUE(c.sources.empty());
  EXPECT_TRUE(c.documents.empty());
  // An empty policy node gives the same value as a default-constructed Policy, so every setting
  // falls back to its default.
  EXPECT_EQ(c.policy, Policy{});
}

// A contract that exists but is not a readable regular UTF-8 file is an I/O
// error for its path, and nothing blocks on a FIFO.
TEST(ContractLoad, UnreadableContractIsIoError) {
  {
    TempDir root;
    // The byte 0xff cannot occur in UTF-8. The YAML around it is well formed, so the error must
    // come from decoding the text and not from parsing it.
    const fs::path path = write_contract(root, "schema_version: 1\nproject: {id: \xff, name: P}\n");
    EXPECT_EQ(load_error(root.path()),
              fmt::format("I/O error for {}: Invalid or incomplete multibyte or wide character (os error 84)",
                          path.string()));
  }
  {
    TempDir root;
    // Creates a directory at the contract's own path, named like the file, rather than just the
    // folder that holds it.
    fs::create_directories(contract_path(root.path()));
    EXPECT_EQ(load_error(root.path()),
              fmt::format("I/O error for {}: Is a directory (os error 21)",
                          contract_path(root.path()).string()));
  }
  {
    TempDir root;
    fs::create_directories(root / ".orlix");
    // The pipe has no writer, so an ordinary blocking open for reading would hang the test. ASSERT
    // matters as well: without the pipe, load_error would see no contract and return "loaded".
    ASSERT_EQ(::mkfifo(contract_path(root.path()).c_str(), 0600), 0);
    EXPECT_EQ(load_error(root.path()),
              fmt::format("I/O error for {}: Invalid argument (os error 22)",
                          contract_path(root.path()).string()));
  }
  {
    // A symbolic link at the contract file is not followed.
    TempDir root;
    // The target is a valid contract, so following the link would give "loaded" and the
    // expectation below would fail.
    write_file(root / "elsewhere.yaml", "schema_version: 1\nproject: {id: p, name: P}\n");
    fs::create_directories(root / ".orlix");
    fs::create_symlink(root / "elsewhere.yaml", contract_path(root.path()));
    EXPECT_EQ(load_error(root.path()),
              fmt::format("I/O error for {}: Too many levels of symbolic links (os error 40)",
                          contract_path(root.path()).string()));
    // A dangling link is no contract at all.
    fs::remove(root / "elsewhere.yaml");
    // The link itself is still in place, only its target is gone. The loader now reports an empty
    // optional, whereas the same link with a target was an error.
    auto loaded = load_contract(root.path());
    ASSERT_TRUE(loaded.has_value());
    EXPECT_FALSE(loaded->has_value());
  }
}

// Contracts that load, and the exact findings of each, in order.
TEST(ContractCheck, FindingTable) {
  // A valid contract that yields no findings against the files made below, as the first row
  // confirms. Each row built on it therefore shows just what its added text causes.
  const std::string head = "schema_version: 1\nproject: {id: p, name: P}\n";
  struct Case {
    std::string yaml;
    std::vector<ContractFinding> findings;
  };
  // Sources are examined entry by entry, id before path, and the warnings for shared paths follow
  // after all entries. In the sources row, the third entry repeats `a` and gets the duplicate
  // before its absolute path; c and the last entry both share VORN.md with `a`, the first holder,
  // and the archive role does not exempt the last. Documents go by role, not by text order, so
  // tasks precedes plan. A refused path gets no second finding for not existing, and a directory
  // such as docs counts as existing.
  const std::vector<Case> cases = {
      {head, {}},
      {"schema_version: 2\nproject: {id: ' ', name: ''}\npolicy: {enforcement: enforced}\n",
       {f("OPC001", E, "unsupported contract schema_version 2; this build supports 1"),
        f("OPC001", E, "project.id must be a non-empty string"),
        f("OPC001", E, "project.name must be a non-empty string"),
        f("OPC007", E, "enforced mode requires a `handoff` document mapping")}},
      {head + "sources:\n"
              "  - {id: a, path: VORN.md}\n"
              "  - {id: b, path: ../x.md}\n"
              "  - {id: a, path: /abs.md}\n"
              "  - {id: '  ', path: '  '}\n"
              "  - {id: c, path: VORN.md}\n"
              "  - {id: '  ', path: VORN.md, role: archive}\n",
       {f("OPC001", E, "sources[].path `../x.md` escapes the project root or contains unsafe components",
          "../x.md"),
        f("OPC001", E, "duplicate source id `a`", "@contract"),
        f("OPC001", E, "sources[].path `/abs.md` must be a relative path", "/abs.md"),
        f("OPC001", E, "sources[].id must be a non-empty string"),
        f("OPC001", E, "sources[].path is an empty path", "  "),
        f("OPC001", E, "sources[].id must be a non-empty string"),
        f("OPC001", E, "duplicate source id `  `", "@contract"),
        f("OPC004", W,
          "sources `a` and this entry share path `VORN.md`; one should be removed or made auxiliary",
          "VORN.md"),
        f("OPC004", W,
          "sources `a` and this entry share path `VORN.md`; one should be removed or made auxiliary",
          "VORN.md")}},
      // Missing documents: the role decides the severity unless enforced.
      {head + "documents:\n  plan: {path: PLAN.md}\n  tasks: {path: missing.md}\n"
              "  agent_instructions: {path: INSTRUCTIONS.md}\n  handoff: {path: ./docs/../h.md}\n"
              "  runbook: {path: docs}\n  architecture: {path: ./ARCH.md}\n",
       {f("OPC002", E, "document mapped as `tasks` does not exist", "missing.md"),
        f("OPC002", W, "document mapped as `plan` does not exist", "PLAN.md"),
        f("OPC001", E, "documents `./docs/../h.md` escapes the project root or contains unsafe components",
          "./docs/../h.md"),
        f("OPC002", E, "document mapped as `agent_instructions` does not exist", "INSTRUCTIONS.md")}},
      {head + "documents:\n  plan: {path: PLAN.md}\n  progress: {path: ''}\n"
              "policy: {enforcement: enforced}\n",
       {f("OPC002", E, "document mapped as `plan` does not exist", "PLAN.md"),
        f("OPC001", E, "documents is an empty path", ""),
        f("OPC007", E, "enforced mode requires a `handoff` document mapping")}},
      {head + "documents:\n  plan: {path: PLAN.md}\npolicy: {enforcement: observe}\n",
       {f("OPC002", W, "document mapped as `plan` does not exist", "PLAN.md")}},
      // Required roles.
      {head + "policy:\n  checks: {require_session_handoff: true, require_task_reference_for_completion: true}\n",
       {f("OPC003", E, "role `tasks` is required by the enabled policy checks but has no mapped document"),
        f("OPC003", W,
          "role `handoff` is required by the enabled policy checks but has no mapped document")}},
      {head + "policy:\n  enforcement: enforced\n  checks: {require_session_handoff: true}\n",
       {f("OPC003", E,
          "role `handoff` is required by the enabled policy checks but has no mapped document"),
        f("OPC007", E, "enforced mode requires a `handoff` document mapping")}},
      {head + "policy:\n  checks: {require_test_evidence: true}\n", {}},
      {head + "documents:\n  tasks: {path: VORN.md}\n  handoff: {path: docs/handoff.md}\n"
              "policy:\n  enforcement: enforced\n  checks: {require_session_handoff: true, "
              "require_task_reference_for_completion: true}\n",
       {}},
      // Policy files: every refused form gets the unsafe message.
      {head + "policy: {agent_instructions: /etc/agents.md, skill: ''}\n",
       {f("OPC001", E,
          "policy.agent_instructions `/etc/agents.md` escapes the project root or contains unsafe "
          "components",
          "/etc/agents.md"),
        f("OPC001", E, "policy.skill `` escapes the project root or contains unsafe components", "")}},
      {head + "policy: {agent_instructions: AGENTS.md, skill: skills/missing.md}\n",
       {f("OPC005", W, "policy.skill references a file that does not exist", "skills/missing.md")}},
      {head + "policy: {agent_instructions: missing/../AGENTS.md, skill: docs}\n",
       {f("OPC001", E,
          "policy.agent_instructions `missing/../AGENTS.md` escapes the project root or contains unsafe "
          "components",
          "missing/../AGENTS.md")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    TempDir root;
    const fs::path path = write_contract(root, c.yaml);
    // These entries are what the rows rely on: docs serves as a mapped directory and as the parent
    // of handoff.md, and ARCH.md is reached through ./ARCH.md. PLAN.md and missing.md are left out
    // on purpose of the rows that expect them to be absent.
    fs::create_directories(root / "docs");
    write_file(root / "VORN.md", "");
    write_file(root / "AGENTS.md", "");
    write_file(root / "ARCH.md", "");
    write_file(root / "docs" / "handoff.md", "");
    // The table is const, so the placeholder is replaced in a copy.
    std::vector<ContractFinding> expected = c.findings;
    // Duplicate source ids are reported against the contract file, whose temporary path is known
    // only once the row runs. Rows write @contract for it, and the real path goes in here.
    for (ContractFinding& e : expected)
      if (e.path == "@contract") e.path = path.string();
    ContractReport report = load_and_check(root.path());
    // Comparing whole vectors fixes the order and the number of findings, so an extra or repeated
    // one fails too.
    EXPECT_EQ(report.findings, expected);
    EXPECT_EQ(report.contract_path, path.string());
  }
}

// Fills the contract in by hand and skips the loader, which makes it possible to check a contract
// that has no path.
TEST(ContractCheck, LookUpsFollowLinksAndWithoutPathUseDefaultText) {
  TempDir root;
  write_file(root / "target.md", "");
  // A link to an existing file counts as an existing document, so plan produces no finding. The
  // next link points at nothing and is reported as missing, though the link itself exists.
  fs::create_symlink(root / "target.md", root / "PLAN.md");
  fs::create_symlink(root / "gone.md", root / "DANGLING.md");
  ProjectContract c;
  c.schema_version = 1;
  c.project = {"p", "P", std::nullopt, "active"};
  // The repeated id is there to trigger a finding that names the contract file. Neither x.md nor
  // y.md exists, and no finding is expected for that: missing files are reported for documents,
  // not for sources.
  c.sources = {{"a", "x.md", std::nullopt}, {"a", "y.md", std::nullopt}};
  c.documents[DocumentRole::Plan] = {"PLAN.md", false};
  c.documents[DocumentRole::Decisions] = {"DANGLING.md", false};
  c.policy.enforcement = Enforcement::Observe;
  // Without a path, the duplicate id finding falls back to the text .orlix/project.yaml, while
  // contract_path in the report stays empty and becomes null in the JSON.
  ContractReport report = check_contract(std::nullopt, c, root.path());
  EXPECT_EQ(report.findings,
            (std::vector{f("OPC001", E, "duplicate source id `a`", ".orlix/project.yaml"),
                         f("OPC002", W, "document mapped as `decisions` does not exist", "DANGLING.md")}));
  EXPECT_EQ(report.contract_path, std::nullopt);
  EXPECT_EQ(report.enforcement, Enforcement::Observe);
  EXPECT_EQ(report_json(report),
            R"({"contract_path":null,"enforcement":"observe","findings":[)"
            R"({"rule":"OPC001","severity":"error","message":"duplicate source id `a`","path":".orlix/project.yaml"},)"
            R"({"rule":"OPC002","severity":"warning","message":"document mapped as `decisions` does not exist","path":"DANGLING.md"}]})");
}

// Tests the path rules apart from any contract. No kind means the path is acceptable; the
// classification works on text, so none of these files need to exist.
TEST(ContractCheck, PathClassification) {
  struct Case {
    std::string value;
    std::optional<PathKind> kind;
  };
  // A component that is exactly .. makes a path unsafe even when the result would stay inside the
  // root, as in a/../b. A name that merely begins with dots, such as ..foo, is fine, and so are .
  // components and a trailing slash. Blank text counts as empty, including the wide space U+3000.
  const std::vector<Case> cases = {
      {"VORN.md", std::nullopt},       {"./docs/plan.md", std::nullopt}, {"a/./b", std::nullopt},
      {"dir/", std::nullopt},          {"..foo/bar", std::nullopt},      {"", PathKind::Empty},
      {" \t\u3000", PathKind::Empty},  {"/abs", PathKind::Absolute},     {"//x", PathKind::Absolute},
      {"..", PathKind::Unsafe},        {"a/..", PathKind::Unsafe},       {"a/../b", PathKind::Unsafe},
      {"./../b", PathKind::Unsafe},    {"a//../b", PathKind::Unsafe},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(classify_path(c.value), c.kind);
  }
  // The label passed in opens the message and the value is repeated as the finding's path. The
  // same kind gets different wording for policy files, which use the unsafe message even for
  // absolute paths.
  EXPECT_EQ(check_relative_path("documents", "/x", PathKind::Absolute),
            f("OPC001", E, "documents `/x` must be a relative path", "/x"));
}

}  // namespace
}  // namespace vorn::contract
