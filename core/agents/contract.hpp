// The project contract: a YAML file inside the project root (.orlix/project.yaml)
// that declares what the project is, its task sources, which documents play
// which roles, and how strictly agents are held to it. `load_contract` reads it;
// `check_contract` validates it against the project root and reports findings
// with the codes OPC001 to OPC005 and OPC007.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "platform/yaml.hpp"

namespace vorn::contract {

// The contract file, relative to the project root.
inline constexpr std::string_view contract_dir = ".orlix";
inline constexpr std::string_view contract_file = "project.yaml";
// The only schema version this build reads.
inline constexpr std::uint32_t supported_schema_version = 1;

// Document roles, in the order documents are visited.
enum class DocumentRole : std::uint8_t {
  Tasks,
  Plan,
  Architecture,
  Progress,
  Runbook,
  Decisions,
  Environment,
  Handoff,
  AgentInstructions,
};
inline constexpr std::array<DocumentRole, 9> all_roles = {
    DocumentRole::Tasks,     DocumentRole::Plan,        DocumentRole::Architecture,
    DocumentRole::Progress,  DocumentRole::Runbook,     DocumentRole::Decisions,
    DocumentRole::Environment, DocumentRole::Handoff,   DocumentRole::AgentInstructions,
};
// "tasks", "plan", ..., "agent_instructions".
std::string_view to_string(DocumentRole role) noexcept;
std::optional<DocumentRole> parse_role(std::string_view word) noexcept;

enum class Enforcement : std::uint8_t { Observe, Guided, Enforced };
// "observe", "guided", "enforced".
std::string_view to_string(Enforcement enforcement) noexcept;

enum class Severity : std::uint8_t { Error, Warning, Info };
// "error", "warning", "info".
std::string_view to_string(Severity severity) noexcept;

struct ProjectMeta {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::string status = "active";
  friend bool operator==(const ProjectMeta&, const ProjectMeta&) = default;
};

// One task source of the project.
struct SourceDecl {
  std::string id;
  std::string path;
  std::optional<std::string> role;
  friend bool operator==(const SourceDecl&, const SourceDecl&) = default;
};

// The document mapped to a role.
struct DocumentRef {
  std::string path;
  bool auxiliary = false;
  friend bool operator==(const DocumentRef&, const DocumentRef&) = default;
};

struct Checks {
  bool require_task_reference_for_completion = false;
  bool require_test_evidence = false;
  bool require_session_handoff = false;
  friend bool operator==(const Checks&, const Checks&) = default;
};

struct Policy {
  std::optional<std::string> agent_instructions;  // a file path
  std::optional<std::string> skill;               // a file path
  Enforcement enforcement = Enforcement::Guided;
  Checks checks;
  friend bool operator==(const Policy&, const Policy&) = default;
};

struct ProjectContract {
  std::uint32_t schema_version = 0;
  ProjectMeta project;
  std::vector<SourceDecl> sources;              // file order
  std::map<DocumentRole, DocumentRef> documents;  // role order; a repeated role keeps the later entry
  Policy policy;
  friend bool operator==(const ProjectContract&, const ProjectContract&) = default;
};

struct ContractFinding {
  std::string rule;  // "OPC001" ...
  Severity severity = Severity::Error;
  std::string message;
  std::optional<std::string> path;
  friend bool operator==(const ContractFinding&, const ContractFinding&) = default;
};

struct ContractReport {
  std::vector<ContractFinding> findings;      // in the order found
  std::optional<std::string> contract_path;   // absent without a contract
  Enforcement enforcement = Enforcement::Guided;
  friend bool operator==(const ContractReport&, const ContractReport&) = default;
};

struct LoadedContract {
  std::filesystem::path path;
  ProjectContract contract;
};

// The contract file's path for a project root.
std::filesystem::path contract_path(const std::filesystem::path& root);

// Reads the contract text (exactly one YAML document whose top level is a
// mapping; unknown, repeated and missing keys refused). The error is the YAML
// reader's message.
std::expected<ProjectContract, yaml::Error> parse_contract(std::string_view text);

// Nothing when there is no contract file. A contract that exists but cannot be
// read (a symbolic link at the file itself, not a regular file, not UTF-8) is
// `Io` for its path; one that is not a valid contract is
// `InvalidConfiguration` with the path and the reader's message.
error::Result<std::optional<LoadedContract>> load_contract(const std::filesystem::path& root);

// Validates a contract against the project root. Never fails.
ContractReport check_contract(const std::optional<std::filesystem::path>& contract_path,
                              const std::optional<ProjectContract>& contract,
                              const std::filesystem::path& root);

// Why a declared path is refused.
enum class PathKind : std::uint8_t { Empty, Absolute, Unsafe };

// Nothing for an acceptable relative path.
std::optional<PathKind> classify_path(std::string_view value);

// The OPC001 finding for a refused path: "{label} is an empty path",
// "{label} `{value}` must be a relative path" or
// "{label} `{value}` escapes the project root or contains unsafe components".
ContractFinding check_relative_path(std::string_view label, std::string_view value, PathKind kind);

// The report as the front end reads it:
// {"contract_path":…|null,"enforcement":…,"findings":[{"rule","severity","message","path"}]}.
std::string report_json(const ContractReport& report);

}  // namespace vorn::contract
