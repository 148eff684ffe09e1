// The knowledge index of a registered project: one row per Markdown document
// below the project folder, with a type guessed from its path, a title, a
// content hash and a full-text row. The files stay the source of truth; the
// index keeps metadata only, and a document whose file has gone stays as a
// tombstone. The store's knowledge_* methods (store.hpp) keep the rows; this
// header holds the records and the pieces that need no database.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::knowledge {

// The walk's limits: files collected per scan and bytes per file.
inline constexpr std::size_t kMaxFiles = 2000;
inline constexpr std::uint64_t kMaxFileBytes = 524288;
// Hits per search.
inline constexpr std::size_t kMaxHits = 20;

inline constexpr std::string_view kSuggested = "suggested";
inline constexpr std::string_view kConfirmed = "confirmed";

// The eleven logical types, the only values a document's type takes.
inline constexpr std::string_view kLogicalTypes[] = {
    "tasks",    "brief",          "progress", "architecture", "environment", "runbook", "agent_instructions",
    "decision", "implementation", "reference", "general"};

// Messages carried by "工作空间注册表无效: {}".
inline constexpr std::string_view kDocumentNotFound = "文档不存在: {}";
inline constexpr std::string_view kUnknownType = "未知文档类型: {}";

// One file found by the walk.
struct MarkdownFile {
  std::string relative_path;  // below the root, "/" between components
  std::string content;        // the whole file, valid UTF-8
  std::int64_t modified_at = 0;  // ms since 1970; 0 when unknown or before 1970
  friend bool operator==(const MarkdownFile&, const MarkdownFile&) = default;
};

struct KnowledgeDocument {
  std::string id;
  std::string project_id;
  std::string relative_path;
  std::string logical_type;
  std::string title;
  std::string classification_source;  // "suggested" or "confirmed"
  std::int64_t modified_at = 0;
  std::int64_t indexed_at = 0;
  bool tombstone = false;
  friend bool operator==(const KnowledgeDocument&, const KnowledgeDocument&) = default;
};

struct KnowledgeScanReport {
  std::uint64_t scanned = 0;
  std::uint64_t indexed = 0;
  std::uint64_t unchanged = 0;
  std::uint64_t tombstoned = 0;
  std::vector<KnowledgeDocument> documents;
};

struct KnowledgeSearchHit {
  KnowledgeDocument document;
  std::string snippet;
};

struct KnowledgeDocumentDetail {
  KnowledgeDocument document;
  std::string content_html;
};

// ---- The walk -----------------------------------------------------------------------------

// Walks `root` for Markdown files: hidden entries and the folders .git, dist,
// build, .vorn, .venv, target, .orlix and node_modules are skipped; .ignore
// files are honoured (also above the root), .gitignore files are not, and the
// repository's exclude file and the user's excludes file only inside a git
// repository. Folder links are not followed; file links are, but only to a
// file inside the resolved root. Only regular files named *.md or *.markdown
// (case-sensitive) of at most 512 KiB that read as UTF-8 count; the walk
// stops once 2000 have been found, in the order the file system lists them.
// Unreadable entries are left out silently.
//
// `visit` gets each file with its content and its path as walked (the root
// joined with the file's own name bytes); a caller that keeps only what it
// needs holds one file at a time.
void visit_markdown(const std::string& root, const std::function<void(MarkdownFile&&, std::string_view path)>& visit);

// Every file of visit_markdown with its content, sorted by relative path (bytes).
std::vector<MarkdownFile> walk_markdown(const std::string& root);

// `path` with every link, "." and ".." resolved; nothing when it cannot be
// resolved.
std::optional<std::string> resolved_path(const std::string& path);

struct FileRead {
  std::string content;
  std::int64_t modified_at = 0;  // as in MarkdownFile
};

// Reads the file `path` names, links followed, when the file it ends at lies
// inside the resolved folder `inside` and is a regular file of at most
// 512 KiB holding UTF-8. Otherwise an errno value: EACCES for a file outside
// the folder, EFBIG, EILSEQ, EISDIR or EINVAL for what is no such file, or
// the error of opening or reading it.
std::expected<FileRead, int> read_inside(std::string_view inside, const std::string& path);

// Reads a file of the walk again (see read_inside): its content, else nothing.
std::optional<std::string> read_markdown(std::string_view inside, const std::string& path);

// ---- Hashes, types, titles -------------------------------------------------------------------

// SipHash-1-3 (keys 0, 0) of the content and a 0xFF byte, as 16 hex digits.
std::string content_hash(std::string_view content);
// "kdoc" and SipHash-1-3 (keys 0, 0) of project id, 0xFF, path, 0xFF.
std::string document_id(std::string_view project_id, std::string_view relative_path);
// The path lowercased (full Unicode mapping).
std::string lowercase(std::string_view text);
// The type a document's path suggests.
std::string classify(std::string_view relative_path);
// The first "# " heading line's text, else the lowercased file stem.
std::string title_of(std::string_view relative_path, std::string_view content);
bool is_logical_type(std::string_view type);

// ---- Full-text helpers ----------------------------------------------------------------------

// CJK by the index's ranges (symbols and kana, the ideograph blocks, Hangul
// syllables, compatibility ideographs).
bool is_cjk(char32_t c) noexcept;
// A space between every two adjacent CJK characters, so that the full-text
// tokenizer makes each of them a token of its own.
std::string segment_cjk(std::string_view text);
// One query term as a quoted full-text phrase: segmented, double quotes doubled.
std::string quote_fts_term(std::string_view term);
// The full-text query of a trimmed search text: its terms quoted, joined by spaces.
std::string fts_query(std::string_view trimmed);
// A snippet without the spaces segment_cjk put between CJK characters (the
// match brackets count as CJK).
std::string unsegment_snippet(std::string_view snippet);

// CommonMark with tables, footnotes and strikethrough, then the reading
// sanitiser.
std::string render_markdown(std::string_view markdown);

}  // namespace vorn::knowledge
