/*
 * Reads a project contract written in YAML from a fixed place under a project root, checks it
 * against the files there, and turns the result into JSON. Reading is strict: the text is parsed
 * into a node tree, small readers turn each node into a struct, and the first fault ends the read
 * with an error. Checking is lenient: check_contract collects findings and goes on, so one report
 * can list many faults. A contract that does not exist is no error when loading; it becomes a
 * finding when checked. The functions share no mutable state, and what they need to know reaches
 * them as arguments.
 */
#include "core/agents/contract.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "base/fsio.hpp"
#include "base/text.hpp"
#include "platform/json.hpp"

namespace vorn::contract {

namespace {

// Indexed by the numeric value of DocumentRole, in both directions: to_string reads the entry and
// parse_role casts the position back. A new or moved role must change here in the same order, and
// role_names lists the entries by hand, so it has to grow too.
constexpr std::array<std::string_view, 9> kRoleNames = {
    "tasks",  "plan",     "architecture", "progress",           "runbook",
    "decisions", "environment", "handoff", "agent_instructions",
};

// ---- Reading the contract ------------------------------------------------------

template <class T>
using Read = std::expected<T, yaml::Error>;

// Two levels are needed because ## stops its operands from being expanded. Pasting directly would
// give the literal name vorn_try___LINE__ at each use, and a second use in the same scope would
// redeclare it.
#define VORN_CONCAT_INNER(a, b) a##b
#define VORN_CONCAT(a, b) VORN_CONCAT_INNER(a, b)
// Declares or assigns `lhs` from an expected value, or returns its error.
// Expands to several statements: brace it under an `if`.
#define VORN_TRY_ASSIGN(lhs, expr) VORN_TRY_ASSIGN_IMPL(VORN_CONCAT(vorn_try_, __LINE__), lhs, expr)
// The temporary and `lhs` stay in the caller's scope so that a variable declared through `lhs` can
// be used afterwards. That rules out a do/while wrapper. As the temporary is named by line, two
// uses in one scope must stand on different lines.
#define VORN_TRY_ASSIGN_IMPL(tmp, lhs, expr)                    \
  auto tmp = (expr);                                            \
  if (!tmp) return std::unexpected(std::move(tmp.error()));     \
  lhs = std::move(*tmp)

// For results whose value is not needed. Nothing has to outlive the check, so the do/while makes
// it one statement and the fixed variable name cannot clash between uses.
#define VORN_TRY(expr)                                                  \
  do {                                                                  \
    auto vorn_try_status_ = (expr);                                     \
    if (!vorn_try_status_) return std::unexpected(std::move(vorn_try_status_.error())); \
  } while (false)

// An empty node (`key:` with nothing after it, or a bare document) reads as an
// empty mapping or sequence; an explicit null (`~`, `null`) is a type error.
bool is_empty_node(const yaml::Value& v) {
  // A tag is looked through first, so a tagged node with no content counts as empty too.
  const yaml::Value& u = v.untagged();
  if (!u.is_null()) return false;
  // Both forms are null by value and only the source text tells them apart: `key:` has the text
  // "", while `key: ~` has "~" and is not empty.
  auto text = u.scalar_text();
  return text && text->empty();
}

// Common entry for the record readers. `prefix` is the place of the record in the contract, such
// as "sources[2]", and ends up in the error messages.
Read<yaml::MappingReader> open_record(const yaml::Value& v, std::string_view expected,
                                      std::string prefix) {
  return yaml::MappingReader::open(v, expected, std::move(prefix), is_empty_node(v));
}

// Builds the prefix for a record inside a record: "policy" and "checks" give "policy.checks", and
// with an empty prefix the key stands alone.
std::string nested(std::string_view prefix, std::string_view key) {
  return prefix.empty() ? std::string(key) : fmt::format("{}.{}", prefix, key);
}

// Booleans of the record: only YAML 1.2 `true` and `false`; absent gives the default.
Read<bool> read_bool(const yaml::MappingReader& r, std::string_view key) {
  // The look-up has three results: an error, a null pointer for an absent key, and a node. A key
  // that is present with a null value is a node, so it fails as a wrong type and does not read as
  // false.
  auto node = r.optional(key);
  if (!node) return std::unexpected(std::move(node.error()));
  if (*node == nullptr) return false;
  if (auto b = (*node)->untagged().as_bool()) return *b;
  return std::unexpected(r.invalid_type(**node, "a boolean"));
}

// The key is required. A number outside the type is reported as an invalid value and not as a
// wrong type, so the user sees the number that was refused.
Read<std::uint32_t> read_u32(const yaml::MappingReader& r, std::string_view key) {
  auto node = r.required(key);
  if (!node) return std::unexpected(std::move(node.error()));
  const yaml::Value& v = (*node)->untagged();
  auto integer = v.as_integer();
  if (!integer) return std::unexpected(r.invalid_type(**node, "u32"));
  // The sign is kept apart from the magnitude. 4294967295 passes; 4294967296 is refused for its
  // size, and -1 has magnitude 1 but is refused for its sign and printed as `-1`. The cast below
  // relies on this check.
  if (integer->negative || integer->magnitude > 0xFFFFFFFFull) {
    return std::unexpected(r.error_at(
        **node, fmt::format("invalid value: integer `{}{}`, expected u32",
                            integer->negative ? "-" : "", integer->magnitude)));
  }
  return static_cast<std::uint32_t>(integer->magnitude);
}

Read<ProjectMeta> read_project(const yaml::Value& v, const std::string& prefix) {
  VORN_TRY_ASSIGN(auto r, open_record(v, "struct ProjectMeta", prefix));
  // Unknown keys are refused before any field is read, so a misspelt key is reported as itself and
  // not as the required key it was meant to be. The other struct readers keep the same order.
  VORN_TRY(r.deny_unknown_fields({"id", "name", "description", "status"}));
  ProjectMeta meta;
  VORN_TRY_ASSIGN(meta.id, r.required_text("id"));
  VORN_TRY_ASSIGN(meta.name, r.required_text("name"));
  VORN_TRY_ASSIGN(meta.description, r.optional_text("description"));
  // `status` is plain text with a default: a null value is its text, as for `id`.
  VORN_TRY_ASSIGN(const yaml::Value* status, r.optional("status"));
  // An absent key leaves the value that ProjectMeta starts with. A sequence or mapping has no
  // scalar text and is a type error.
  if (status != nullptr) {
    auto text = status->scalar_text();
    if (!text) return std::unexpected(r.invalid_type(*status, "a string"));
    meta.status = std::move(*text);
  }
  return meta;
}

Read<SourceDecl> read_source(const yaml::Value& v, const std::string& prefix) {
  VORN_TRY_ASSIGN(auto r, open_record(v, "struct SourceDecl", prefix));
  VORN_TRY(r.deny_unknown_fields({"id", "path", "role"}));
  SourceDecl source;
  VORN_TRY_ASSIGN(source.id, r.required_text("id"));
  VORN_TRY_ASSIGN(source.path, r.required_text("path"));
  VORN_TRY_ASSIGN(source.role, r.optional_text("role"));
  return source;
}

Read<DocumentRef> read_document(const yaml::Value& v, const std::string& prefix) {
  VORN_TRY_ASSIGN(auto r, open_record(v, "struct DocumentRef", prefix));
  VORN_TRY(r.deny_unknown_fields({"path", "auxiliary"}));
  DocumentRef ref;
  VORN_TRY_ASSIGN(ref.path, r.required_text("path"));
  VORN_TRY_ASSIGN(ref.auxiliary, read_bool(r, "auxiliary"));
  return ref;
}

Read<Checks> read_checks(const yaml::Value& v, const std::string& prefix) {
  VORN_TRY_ASSIGN(auto r, open_record(v, "struct Checks", prefix));
  VORN_TRY(r.deny_unknown_fields({"require_task_reference_for_completion", "require_test_evidence",
                                  "require_session_handoff"}));
  Checks checks;
  VORN_TRY_ASSIGN(checks.require_task_reference_for_completion,
                  read_bool(r, "require_task_reference_for_completion"));
  VORN_TRY_ASSIGN(checks.require_test_evidence, read_bool(r, "require_test_evidence"));
  VORN_TRY_ASSIGN(checks.require_session_handoff, read_bool(r, "require_session_handoff"));
  return checks;
}

Read<Policy> read_policy(const yaml::Value& v, const std::string& prefix) {
  VORN_TRY_ASSIGN(auto r, open_record(v, "struct Policy", prefix));
  VORN_TRY(r.deny_unknown_fields({"agent_instructions", "skill", "enforcement", "checks"}));
  Policy policy;
  VORN_TRY_ASSIGN(policy.agent_instructions, r.optional_text("agent_instructions"));
  VORN_TRY_ASSIGN(policy.skill, r.optional_text("skill"));
  // The word list must stay in the order of the Enforcement enumerators, because the result is
  // cast straight to the enum.
  VORN_TRY_ASSIGN(auto enforcement, r.optional_enum("enforcement", {"observe", "guided", "enforced"}));
  if (enforcement) policy.enforcement = static_cast<Enforcement>(*enforcement);
  VORN_TRY_ASSIGN(const yaml::Value* checks, r.optional("checks"));
  // Without the key, `checks` keeps its initial values. A bare `checks:` still goes through
  // read_checks, where it counts as an empty mapping and each flag becomes false.
  if (checks != nullptr) {
    VORN_TRY_ASSIGN(policy.checks, read_checks(*checks, nested(prefix, "checks")));
  }
  return policy;
}

// An error at `node` inside the value of a top-level key, worded as the
// record reader words its own: "{prefix}: {message} at line {} column {}".
yaml::Error error_in(std::string_view prefix, const yaml::Value& node, std::string message) {
  // The reader is opened only to borrow its wording and position format, so an empty mapping will
  // do. It is built once and kept for later calls. The result is used without a test because
  // opening a real mapping has no type fault to report.
  static const yaml::Value empty = yaml::Value::mapping({});
  auto reader = yaml::MappingReader::open(empty, "", std::string(prefix));
  return reader->error_at(node, std::move(message));
}

std::string role_names() {
  return yaml::one_of({kRoleNames[0], kRoleNames[1], kRoleNames[2], kRoleNames[3], kRoleNames[4],
                       kRoleNames[5], kRoleNames[6], kRoleNames[7], kRoleNames[8]});
}

// Keeps the order of the file, which check_contract depends on when it decides which of two equal
// entries came first.
Read<std::vector<SourceDecl>> read_sources(const yaml::Value& v) {
  std::vector<SourceDecl> sources;
  if (is_empty_node(v)) return sources;
  const yaml::Sequence* items = v.untagged().as_sequence();
  if (items == nullptr) {
    return std::unexpected(error_in(
        "sources", v, fmt::format("invalid type: {}, expected a sequence", yaml::describe(v.untagged()))));
  }
  sources.reserve(items->size());
  for (std::size_t i = 0; i < items->size(); ++i) {
    // The index in the prefix counts from 0, so a fault in the second entry is reported under
    // "sources[1]". The first bad entry ends the whole read.
    VORN_TRY_ASSIGN(auto source, read_source((*items)[i], fmt::format("sources[{}]", i)));
    sources.push_back(std::move(source));
  }
  return sources;
}

// The keys are data here, not field names, so there is no list of allowed fields; parse_role does
// that work and an unknown role is an error at the key.
Read<std::map<DocumentRole, DocumentRef>> read_documents(const yaml::Value& v) {
  std::map<DocumentRole, DocumentRef> documents;
  VORN_TRY_ASSIGN(auto r, open_record(v, "a map", "documents"));
  for (const auto& [key, value] : *r.value().as_mapping()) {
    auto word = key.scalar_text();
    if (!word) return std::unexpected(r.invalid_type(key, role_names()));
    auto role = parse_role(*word);
    if (!role) {
      return std::unexpected(
          r.error_at(key, fmt::format("unknown variant `{}`, expected {}", *word, role_names())));
    }
    // The entry is read before it is stored, so a bad entry fails the contract even when a later
    // one with the same role would have replaced it.
    VORN_TRY_ASSIGN(auto ref, read_document(value, fmt::format("documents.{}", *word)));
    documents.insert_or_assign(*role, std::move(ref));  // a repeated role keeps the later entry
  }
  return documents;
}

// Fields are read in a fixed order, so with several faults the one reported depends on this order
// and not on the order in the file.
Read<ProjectContract> read_contract(const yaml::Value& top) {
  // An explicit null as the whole document is refused here, with a message that has no position. A
  // bare empty node passes on as an empty mapping and then fails on the missing schema_version.
  if (top.untagged().is_null() && !is_empty_node(top)) {
    return std::unexpected(yaml::Error{
        fmt::format("invalid type: {}, expected struct ProjectContract", yaml::describe(top.untagged()))});
  }
  VORN_TRY_ASSIGN(auto r, open_record(top, "struct ProjectContract", ""));
  VORN_TRY(r.deny_unknown_fields({"schema_version", "project", "sources", "documents", "policy"}));
  ProjectContract contract;
  // Only the type is checked here. Whether this build supports the version is left to
  // check_contract, so a contract with another version still loads and can be reported on.
  VORN_TRY_ASSIGN(contract.schema_version, read_u32(r, "schema_version"));
  VORN_TRY_ASSIGN(const yaml::Value* project, r.required("project"));
  VORN_TRY_ASSIGN(contract.project, read_project(*project, "project"));
  VORN_TRY_ASSIGN(const yaml::Value* sources, r.optional("sources"));
  if (sources != nullptr) {
    VORN_TRY_ASSIGN(contract.sources, read_sources(*sources));
  }
  VORN_TRY_ASSIGN(const yaml::Value* documents, r.optional("documents"));
  if (documents != nullptr) {
    VORN_TRY_ASSIGN(contract.documents, read_documents(*documents));
  }
  VORN_TRY_ASSIGN(const yaml::Value* policy, r.optional("policy"));
  if (policy != nullptr) {
    VORN_TRY_ASSIGN(contract.policy, read_policy(*policy, "policy"));
  }
  return contract;
}

#undef VORN_TRY
#undef VORN_TRY_ASSIGN
#undef VORN_TRY_ASSIGN_IMPL
#undef VORN_CONCAT
#undef VORN_CONCAT_INNER

// ---- Files -----------------------------------------------------------------------

using fsio::Fd;

// Reads the contract file itself: never through a symbolic link at the file,
// never anything but a regular file (a FIFO must not block the caller).
error::Result<std::string> read_contract_file(const std::filesystem::path& path) {
  // O_NOFOLLOW makes the open fail when the last component is a symbolic link; links in the
  // folders above are still followed. O_NONBLOCK lets the open of a FIFO return at once, and the
  // type is checked afterwards.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return error::fail(error::io_error(path, errno));
  struct stat st {};
  // The type is taken from the open descriptor and not from the path, so it describes the very
  // file that is read below even if the path is replaced in between.
  if (::fstat(fd.get(), &st) != 0) return error::fail(error::io_error(path, errno));
  if (S_ISDIR(st.st_mode)) return error::fail(error::io_error(path, EISDIR));
  if (!S_ISREG(st.st_mode)) return error::fail(error::io_error(path, EINVAL));
  auto read = fsio::read_all(fd.get());
  if (!read) return error::fail(error::io_error(path, read.error()));
  std::string bytes = std::move(*read);
  // Text that is not UTF-8 is reported as an I/O error (EILSEQ) and never reaches the YAML parser.
  if (!text::is_valid_utf8(bytes)) return error::fail(error::io_error(path, EILSEQ));
  return bytes;
}

// A look-up that follows symbolic links and accepts any kind of entry.
bool entry_exists(const std::filesystem::path& path) {
  // Any failure of stat counts as absent, be it a missing file, a dangling link or a folder that
  // may not be searched.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string path_text(const std::filesystem::path& path) { return error::display_path(path); }

// The contract's place relative to the root, used in findings when no actual path is known.
std::string default_contract_text() { return fmt::format("{}/{}", contract_dir, contract_file); }

// True when the value, read as a path, has a component that is neither a plain
// name nor "." (a ".." or a root component).
bool has_unsafe_component(std::string_view value) {
  // A leading slash is the root component. The loop would see only an empty piece before it and
  // let it pass.
  if (!value.empty() && value.front() == '/') return true;
  std::size_t pos = 0;
  // Walks the pieces between slashes and compares each one whole: "a/../b" gives "a" and then
  // "..", which is unsafe even though the path would end inside the root, while "a..b" is one
  // plain name. The bound includes size() so that the empty piece after a trailing slash is
  // visited too; the step past the last piece then ends the loop.
  while (pos <= value.size()) {
    std::size_t slash = value.find('/', pos);
    if (slash == std::string_view::npos) slash = value.size();
    if (value.substr(pos, slash - pos) == "..") return true;
    pos = slash + 1;
  }
  return false;
}

// Enforced mode makes each document problem an error. In the other modes only the tasks and
// agent_instructions roles are that serious, and the rest give warnings.
Severity role_severity(DocumentRole role, Enforcement enforcement) {
  if (enforcement == Enforcement::Enforced) return Severity::Error;
  if (role == DocumentRole::Tasks || role == DocumentRole::AgentInstructions) return Severity::Error;
  return Severity::Warning;
}

// Leaving out `path` means that the finding belongs to no particular path; report_json then writes
// null.
ContractFinding finding(std::string_view rule, Severity severity, std::string message,
                        std::optional<std::string> path = std::nullopt) {
  return ContractFinding{std::string(rule), severity, std::move(message), std::move(path)};
}

bool blank(std::string_view value) { return text::trim_white_space(value).empty(); }

}  // namespace

std::string_view to_string(DocumentRole role) noexcept {
  return kRoleNames[static_cast<std::size_t>(role)];
}

// The match is exact and case-sensitive: "tasks" is a role, "Tasks" is not.
std::optional<DocumentRole> parse_role(std::string_view word) noexcept {
  for (std::size_t i = 0; i < kRoleNames.size(); ++i)
    if (kRoleNames[i] == word) return static_cast<DocumentRole>(i);
  return std::nullopt;
}

std::string_view to_string(Enforcement enforcement) noexcept {
  switch (enforcement) {
    case Enforcement::Observe:
      return "observe";
    case Enforcement::Guided:
      return "guided";
    case Enforcement::Enforced:
      return "enforced";
  }
  // Reached only by a value outside the enumerators. With no default case, a compiler can warn
  // when a new enumerator has no word.
  return "guided";
}

std::string_view to_string(Severity severity) noexcept {
  switch (severity) {
    case Severity::Error:
      return "error";
    case Severity::Warning:
      return "warning";
    case Severity::Info:
      return "info";
  }
  return "error";
}

std::filesystem::path contract_path(const std::filesystem::path& root) {
  return root / contract_dir / contract_file;
}

// Syntax faults and faults of the contract's shape both come back as yaml::Error. Text that holds
// no document at all has no node to read, so it gets its own message.
std::expected<ProjectContract, yaml::Error> parse_contract(std::string_view text) {
  auto document = yaml::parse_document(text);
  if (!document) return std::unexpected(std::move(document.error()));
  if (!*document) return std::unexpected(yaml::Error{"EOF while parsing a value"});
  return read_contract(**document);
}

error::Result<std::optional<LoadedContract>> load_contract(const std::filesystem::path& root) {
  std::filesystem::path path = contract_path(root);
  // No contract is a normal result, an empty optional. This look-up follows links but the read
  // does not, so a contract file that is a link to an existing file is found here and then fails
  // to open.
  if (!entry_exists(path)) return std::optional<LoadedContract>();
  auto text = read_contract_file(path);
  if (!text) return error::fail(std::move(text.error()));
  auto contract = parse_contract(*text);
  // The parser's message is wrapped with the file path. `path` is moved only in the last
  // statement, because the error branches before it still need it.
  if (!contract) {
    return error::fail(error::Error::with_path_text(error::Kind::InvalidConfiguration, path,
                                                    std::move(contract.error().message)));
  }
  return std::optional<LoadedContract>(LoadedContract{std::move(path), std::move(*contract)});
}

// An empty result means that the path may be used. The order matters: the blank test comes first
// because front() needs a character, and the slash test comes before has_unsafe_component, which
// also accepts a leading slash and would turn "/srv/x" from Absolute into Unsafe.
std::optional<PathKind> classify_path(std::string_view value) {
  if (blank(value)) return PathKind::Empty;
  if (value.front() == '/') return PathKind::Absolute;
  if (has_unsafe_component(value)) return PathKind::Unsafe;
  return std::nullopt;
}

// Words the finding for a kind that the caller has already worked out; it tests nothing itself.
// The offending value is stored as the path even when it is empty, so the JSON shows "" and not
// null.
ContractFinding check_relative_path(std::string_view label, std::string_view value, PathKind kind) {
  std::string message;
  switch (kind) {
    case PathKind::Empty:
      message = fmt::format("{} is an empty path", label);
      break;
    case PathKind::Absolute:
      message = fmt::format("{} `{}` must be a relative path", label, value);
      break;
    case PathKind::Unsafe:
      message = fmt::format("{} `{}` escapes the project root or contains unsafe components", label,
                            value);
      break;
  }
  return finding("OPC001", Severity::Error, std::move(message), std::string(value));
}

// Findings appear in the order of the checks below, and only a missing contract ends the run
// early. The contract is never changed; the disk is only asked whether entries exist.
ContractReport check_contract(const std::optional<std::filesystem::path>& contract_file_path,
                              const std::optional<ProjectContract>& contract,
                              const std::filesystem::path& root) {
  ContractReport report;
  if (contract_file_path) report.contract_path = path_text(*contract_file_path);
  // With no contract there is no policy to read, so `enforcement` keeps the report's initial
  // value.
  if (!contract) {
    report.findings.push_back(finding(
        "OPC001", Severity::Error,
        fmt::format("no project contract found; expected {}/{} under the project root", contract_dir,
                    contract_file),
        default_contract_text()));
    return report;
  }
  const ProjectContract& c = *contract;
  const Enforcement enforcement = c.policy.enforcement;
  report.enforcement = enforcement;
  auto& out = report.findings;

  // An unsupported version does not stop the other checks, so their findings are reported beside
  // this one.
  if (c.schema_version != supported_schema_version) {
    out.push_back(finding("OPC001", Severity::Error,
                          fmt::format("unsupported contract schema_version {}; this build supports {}",
                                      c.schema_version, supported_schema_version)));
  }
  if (blank(c.project.id))
    out.push_back(finding("OPC001", Severity::Error, "project.id must be a non-empty string"));
  if (blank(c.project.name))
    out.push_back(finding("OPC001", Severity::Error, "project.name must be a non-empty string"));

  // Duplicate ids are a fault of the contract itself, so the finding points at the contract file
  // and not at a source's path.
  const std::string duplicate_path =
      report.contract_path ? *report.contract_path : default_contract_text();
  std::set<std::string, std::less<>> seen_ids;
  for (const SourceDecl& source : c.sources) {
    if (blank(source.id))
      out.push_back(finding("OPC001", Severity::Error, "sources[].id must be a non-empty string"));
    // Each repeat after the first gives one finding: the ids a, b, a, a give two. A blank id is
    // put in the set as well, so two empty ids are reported as blank and also as a duplicate.
    if (!seen_ids.insert(source.id).second) {
      out.push_back(finding("OPC001", Severity::Error,
                            fmt::format("duplicate source id `{}`", source.id), duplicate_path));
    }
    if (auto kind = classify_path(source.path))
      out.push_back(check_relative_path("sources[].path", source.path, *kind));
  }

  // The map is ordered by role, so these findings come in role order whatever the order in the
  // file.
  for (const auto& [role, ref] : c.documents) {
    if (auto kind = classify_path(ref.path)) {
      out.push_back(check_relative_path("documents", ref.path, *kind));
      // A path that failed the check is not looked up, so no entry outside the root is probed
      // through a ".." or an absolute path.
      continue;
    }
    if (!entry_exists(root / ref.path)) {
      out.push_back(finding("OPC002", role_severity(role, enforcement),
                            fmt::format("document mapped as `{}` does not exist", to_string(role)),
                            ref.path));
    }
  }

  // Only the presence of a mapping is tested here. A role that is mapped to a missing file was
  // already reported as OPC002 and gives no second finding.
  std::vector<DocumentRole> required;
  if (c.policy.checks.require_task_reference_for_completion) required.push_back(DocumentRole::Tasks);
  if (c.policy.checks.require_session_handoff) required.push_back(DocumentRole::Handoff);
  for (DocumentRole role : required) {
    if (c.documents.contains(role)) continue;
    out.push_back(finding(
        "OPC003", role_severity(role, enforcement),
        fmt::format("role `{}` is required by the enabled policy checks but has no mapped document",
                    to_string(role))));
  }

  // The views point into the strings of `contract`, which stays unchanged for the whole call, so
  // nothing is copied. Paths are compared by their bytes: "docs/a.md" and "./docs/a.md" count as
  // different.
  std::unordered_map<std::string_view, std::string_view> first_with_path;
  for (const SourceDecl& source : c.sources) {
    // try_emplace keeps the first source for a path, so with three sources on one path the second
    // and the third are each reported against the first.
    auto [it, inserted] = first_with_path.try_emplace(source.path, source.id);
    if (inserted) continue;
    out.push_back(finding(
        "OPC004", Severity::Warning,
        fmt::format("sources `{}` and this entry share path `{}`; one should be removed or made auxiliary",
                    it->second, source.path),
        source.path));
  }

  const std::pair<std::string_view, const std::optional<std::string>*> policy_files[] = {
      {"policy.agent_instructions", &c.policy.agent_instructions},
      {"policy.skill", &c.policy.skill},
  };
  for (const auto& [label, value] : policy_files) {
    // An unset entry is fine and is skipped. One that is set to an empty string is not, and goes
    // on to the path check.
    if (!*value) continue;
    const std::string& v = **value;
    if (classify_path(v)) {
      out.push_back(check_relative_path(label, v, PathKind::Unsafe));
    } else if (!entry_exists(root / v)) {
      out.push_back(finding("OPC005", Severity::Warning,
                            fmt::format("{} references a file that does not exist", label), v));
    }
  }

  // This holds whatever the individual checks say. When require_session_handoff is also on, a
  // missing mapping gives both OPC003 and this finding.
  if (enforcement == Enforcement::Enforced && !c.documents.contains(DocumentRole::Handoff)) {
    out.push_back(
        finding("OPC007", Severity::Error, "enforced mode requires a `handoff` document mapping"));
  }
  return report;
}

// The keys have a fixed order and are all present: a missing path is written as null and not left
// out, so a consumer can rely on each key. Findings keep the order in which check_contract added
// them.
std::string report_json(const ContractReport& report) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("contract_path");
  if (report.contract_path) w.string(*report.contract_path); else w.null();
  w.field("enforcement", to_string(report.enforcement));
  w.key("findings").begin_array();
  for (const ContractFinding& f : report.findings) {
    w.begin_object();
    w.field("rule", f.rule);
    w.field("severity", to_string(f.severity));
    w.field("message", f.message);
    w.key("path");
    if (f.path) w.string(*f.path); else w.null();
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return out;
}

}  // namespace vorn::contract
