// The legacy capture inbox, ~/.vorn/inbox.md: quick captures kept as
// length-prefixed records. Nothing writes it any more; the reading library
// reads it once to take its records over as notes. The reader is strict: a
// file that does not follow the format exactly is reported as corrupt and no
// record is returned, so nothing is ever taken over half-read.
//
//   # Captures<LF><LF>
//   <!--capture:ID TIMESTAMP bytes=LENGTH--><LF>
//   LENGTH bytes of UTF-8 text
//   <LF><!--/capture--><LF><LF>
//   ... (the next record, or the end of the file)
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace vorn::desktop {

// One record as read.
struct Capture {
  std::string id;
  std::string captured_at;  // the timestamp as written
  std::string text;
  friend bool operator==(const Capture&, const Capture&) = default;
};

// The largest payload of one record, in bytes.
inline constexpr std::uint64_t capture_payload_limit = 65536;

// The largest inbox file read, in bytes (24 MiB).
inline constexpr std::uint64_t capture_inbox_limit = 25165824;

// $HOME/.vorn/inbox.md; NoHomeDir when HOME is unset or empty.
error::Result<std::filesystem::path> global_capture_path();

// The records in file order; none when the file does not exist. A format
// fault is CaptureInboxCorrupt with the path and what is wrong, a failed read
// Io with the path.
error::Result<std::vector<Capture>> read_capture_items(const std::filesystem::path& path);

}  // namespace vorn::desktop
