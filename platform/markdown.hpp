// The CommonMark adapter: runs cmark-gfm (with only the task-list extension) over
// a text and reports headings, list items and task-list checkboxes with byte
// offsets into that text.
//
// Offsets count every byte of the text as given, a leading byte-order mark
// included; cmark's own line/column positions (where LF, CR LF and a lone CR each
// end a line) are converted here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::markdown {

struct Span {
  std::size_t start = 0;
  std::size_t end = 0;
  friend bool operator==(const Span&, const Span&) = default;
};

struct TextPiece {
  enum class Kind { Text, Code, SoftBreak, LineBreak };
  Kind kind = Kind::Text;
  std::string text;  // empty for the two break kinds
  friend bool operator==(const TextPiece&, const TextPiece&) = default;
};

struct Heading {
  std::size_t start = 0;  // byte offset of the heading's first source byte
  int level = 0;          // 1 to 6
  bool setext = false;
  std::vector<TextPiece> pieces;  // text and inline code in order; emphasis markers dropped
  // Emphasis, strong, links and images give only their inner text (a link's
  // label, an image's description); inline HTML gives nothing. Adjacent text
  // is one Text piece; a soft or hard line break is a piece of its own.

  // The concatenation of all Text and Code pieces (breaks contribute nothing).
  std::string text() const;
  friend bool operator==(const Heading&, const Heading&) = default;
};

struct ListItem {
  Span span;  // from the list marker to the end of the item's last source byte
              // (blank lines after the item are not part of it)
  bool ordered = false;
  int depth = 0;  // 1 for an item of a top-level list; counts the list items it
                  // lies in, so an item directly inside a block quote has depth 1
  friend bool operator==(const ListItem&, const ListItem&) = default;
};

// A task-list checkbox: the three bytes "[?]" of a task-list item.
// Reported for the items that the task-list extension takes as tasks: the item's
// line holds only blanks before its marker (and a byte-order mark on the first
// line), and the marker, blanks, "[ ]", "[x]" or "[X]" and a blank follow. So a
// box inside a block quote, after a second marker on the same line, or on a line
// after a bare marker is never reported.
struct Checkbox {
  Span span;
  bool checked = false;  // from the byte between the brackets: 'x' or 'X'
  friend bool operator==(const Checkbox&, const Checkbox&) = default;
};

struct Events {
  std::vector<Heading> headings;      // document order
  std::vector<ListItem> list_items;   // document order (pre-order)
  std::vector<Checkbox> checkboxes;   // document order
  friend bool operator==(const Events&, const Events&) = default;
};

struct Error {
  std::string message;
};

// Container nesting (block quotes and lists) deeper than this is refused before
// cmark-gfm sees the text, so that parsing stays linear in the text's length.
inline constexpr int max_nesting_depth = 100;

// Parses `text` and collects its events. Fails only when the nesting guard refuses
// the text ("Markdown nesting deeper than 100 levels is not supported (line {})",
// the line counted by LF breaks). The guard errs only towards refusing: it may
// refuse a text that carries over 100 levels of markers where cmark builds fewer
// (inside a code block, say), never the other way.
std::expected<Events, Error> scan(std::string_view text);

// As above, with the first `blank_prefix` bytes of `text` read as spaces (line
// breaks kept): a leading block that is not Markdown (a YAML frontmatter) opens no
// heading, list or fence, while every offset still counts its bytes.
std::expected<Events, Error> scan(std::string_view text, std::size_t blank_prefix);

// How much of a task line's text cmark-gfm is given. The events carry no
// paragraph text, and parsing the words after the boxes inline is most of
// cmark's work on a task file. So with `Elide` (what `scan` does) each line of
// the shape "blanks, marker, blanks, box, blank, text" reaches cmark with its
// text cut: one letter stands in its place, so the item keeps a paragraph, or
// nothing when the next line opens an item after it anyway. Offsets are mapped back to
// the whole text (an item that ends on such a line ends where the line does).
// Where the missing text could have mattered, the full text is parsed after
// all: an HTML block over a cut line with a ">" (its end marker may be there),
// a heading over a cut line, a heading with a "[" (a link whose definition may
// have been cut), or a line after a text cut whole that did not open an item.
// `Elide` also gives cmark the bytes that start inline markup ("[", "*", "`",
// "<", "&" and the like) as letters outside headings and the lines cmark reads
// blocks from, so that a text made of them costs no more memory than prose; the
// same checks, and a parse with letters alone before the full text, keep the
// events exact.
// `Full` always parses the text as given; the events are the same either way.
enum class TaskText { Elide, Full };

std::expected<Events, Error> scan(std::string_view text, std::size_t blank_prefix, TaskText task_text);

// `scan(text, blank_prefix)` for texts that come back changed in a few lines
// (a task file after each write or save): the text is cut into pieces, each
// piece's events are kept, and a later text reuses the events of every piece it
// shares with an earlier one, so cmark reads only the pieces that changed.
//
// A piece starts at a line at the left margin that opens an ATX heading or a
// bullet item with a box (the pieces' starts are chosen by the lines' own bytes,
// so an edit moves no start but its own). After such a line cmark's blocks stand
// as at the start of a text, so the piece's events are the same in any text: the
// piece is scanned with the line after it, and stands only when that line did
// open the heading or top-level item there. The one thing a piece cannot see is
// a link reference definition in another piece, which only a heading's text can
// use: a text with a setext heading, or an ATX heading with a "[", is scanned
// whole. So is one that the nesting guard refuses (its error counts lines over
// the whole text), one shorter than `whole_below`, and one of whose pieces does
// not stand. The events are always exactly those of `scan`.
//
// Thread-safe; the pieces kept are bounded by `budget_bytes` (their texts and
// events), least recently used first out.
class ScanMemo {
 public:
  struct Limits {
    std::size_t budget_bytes = 16 * 1024 * 1024;
    std::size_t whole_below = 32 * 1024;  // texts shorter than this are scanned whole
    std::uint32_t spacing = 32;           // about one piece start in this many candidate lines
    std::size_t min_piece_bytes = 1024;   // no piece starts closer than this to the last one
  };
  // What the scans so far did, for tests and benchmarks.
  struct Counts {
    std::size_t pieces_scanned = 0;
    std::size_t pieces_reused = 0;
    std::size_t whole_scans = 0;
  };

  ScanMemo();
  explicit ScanMemo(Limits limits);
  ~ScanMemo();
  ScanMemo(const ScanMemo&) = delete;
  ScanMemo& operator=(const ScanMemo&) = delete;

  std::expected<Events, Error> scan(std::string_view text, std::size_t blank_prefix);
  Counts counts() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vorn::markdown
