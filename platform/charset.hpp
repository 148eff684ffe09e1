// Character sets by WHATWG Encoding Standard label. Every label and encoding
// of the Standard is known; decoding goes through ICU's converters (GB18030
// for GBK, windows-31j for Shift_JIS, windows-949 for EUC-KR, ...) with every
// malformed or unmapped sequence written as U+FFFD, and through our own code
// for UTF-8, UTF-16LE/BE, x-user-defined and "replacement". Decoding never
// fails.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorn::charset {

// The Standard's name of the encoding a label names ("GBK", "Shift_JIS",
// "windows-1252", ...), or nothing. The label is compared ignoring ASCII case
// and surrounding ASCII white space.
std::optional<std::string_view> lookup(std::string_view label);

// Decodes bytes in the named encoding (a name that lookup() gives) to UTF-8.
// An unknown name decodes as UTF-8.
std::string decode_as(std::string_view bytes, std::string_view encoding);

struct Decoded {
  std::string text;
  std::string_view encoding;  // the encoding actually used
};

// The Standard's "decode": a byte-order mark at the start (EF BB BF, FF FE,
// FE FF) overrides `encoding` and is removed; then decode_as.
Decoded decode(std::string_view bytes, std::string_view encoding);

}  // namespace vorn::charset
