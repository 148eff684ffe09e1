/*
 * Turns bytes in a named character set into UTF-8. A label is first mapped to an encoding name by
 * binary search in a sorted table; the decoding entry points then take that name, not the label. A
 * byte-order mark outranks the name, and the name picks one of several decoders: hand-written
 * loops, a table-driven one for the GB family, ICU converters or iconv. Bad input becomes U+FFFD
 * in the output instead of an error, and a converter that cannot be opened or fails falls back to
 * UTF-8. The only state kept between calls is the GB pair table, built on first use.
 */
#include "platform/charset.hpp"

#include <iconv.h>
#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>

#include "base/text.hpp"

namespace vorn::charset {

namespace {

// Several labels may share one encoding. Labels must be lower case and kept in byte order, because
// lookup() lowers its key and searches by halves; an entry out of place could make itself or its
// neighbours impossible to find.
struct Label {
  std::string_view label;
  std::string_view encoding;
};

// The Standard's label table, sorted by label.
constexpr Label kLabels[] = {
    {"866", "IBM866"},
    {"ansi_x3.4-1968", "windows-1252"},
    {"arabic", "ISO-8859-6"},
    {"ascii", "windows-1252"},
    {"asmo-708", "ISO-8859-6"},
    {"big5", "Big5"},
    {"big5-hkscs", "Big5"},
    {"chinese", "GBK"},
    {"cn-big5", "Big5"},
    {"cp1250", "windows-1250"},
    {"cp1251", "windows-1251"},
    {"cp1252", "windows-1252"},
    {"cp1253", "windows-1253"},
    {"cp1254", "windows-1254"},
    {"cp1255", "windows-1255"},
    {"cp1256", "windows-1256"},
    {"cp1257", "windows-1257"},
    {"cp1258", "windows-1258"},
    {"cp819", "windows-1252"},
    {"cp866", "IBM866"},
    {"csbig5", "Big5"},
    {"cseuckr", "EUC-KR"},
    {"cseucpkdfmtjapanese", "EUC-JP"},
    {"csgb2312", "GBK"},
    {"csibm866", "IBM866"},
    {"csiso2022jp", "ISO-2022-JP"},
    {"csiso2022kr", "replacement"},
    {"csiso58gb231280", "GBK"},
    {"csiso88596e", "ISO-8859-6"},
    {"csiso88596i", "ISO-8859-6"},
    {"csiso88598e", "ISO-8859-8"},
    {"csiso88598i", "ISO-8859-8-I"},
    {"csisolatin1", "windows-1252"},
    {"csisolatin2", "ISO-8859-2"},
    {"csisolatin3", "ISO-8859-3"},
    {"csisolatin4", "ISO-8859-4"},
    {"csisolatin5", "windows-1254"},
    {"csisolatin6", "ISO-8859-10"},
    {"csisolatin9", "ISO-8859-15"},
    {"csisolatinarabic", "ISO-8859-6"},
    {"csisolatincyrillic", "ISO-8859-5"},
    {"csisolatingreek", "ISO-8859-7"},
    {"csisolatinhebrew", "ISO-8859-8"},
    {"cskoi8r", "KOI8-R"},
    {"csksc56011987", "EUC-KR"},
    {"csmacintosh", "macintosh"},
    {"csshiftjis", "Shift_JIS"},
    {"csunicode", "UTF-16LE"},
    {"cyrillic", "ISO-8859-5"},
    {"dos-874", "windows-874"},
    {"ecma-114", "ISO-8859-6"},
    {"ecma-118", "ISO-8859-7"},
    {"elot_928", "ISO-8859-7"},
    {"euc-jp", "EUC-JP"},
    {"euc-kr", "EUC-KR"},
    {"gb18030", "gb18030"},
    {"gb2312", "GBK"},
    {"gb_2312", "GBK"},
    {"gb_2312-80", "GBK"},
    {"gbk", "GBK"},
    {"greek", "ISO-8859-7"},
    {"greek8", "ISO-8859-7"},
    {"hebrew", "ISO-8859-8"},
    {"hz-gb-2312", "replacement"},
    {"ibm819", "windows-1252"},
    {"ibm866", "IBM866"},
    {"iso-10646-ucs-2", "UTF-16LE"},
    {"iso-2022-cn", "replacement"},
    {"iso-2022-cn-ext", "replacement"},
    {"iso-2022-jp", "ISO-2022-JP"},
    {"iso-2022-kr", "replacement"},
    {"iso-8859-1", "windows-1252"},
    {"iso-8859-10", "ISO-8859-10"},
    {"iso-8859-11", "windows-874"},
    {"iso-8859-13", "ISO-8859-13"},
    {"iso-8859-14", "ISO-8859-14"},
    {"iso-8859-15", "ISO-8859-15"},
    {"iso-8859-16", "ISO-8859-16"},
    {"iso-8859-2", "ISO-8859-2"},
    {"iso-8859-3", "ISO-8859-3"},
    {"iso-8859-4", "ISO-8859-4"},
    {"iso-8859-5", "ISO-8859-5"},
    {"iso-8859-6", "ISO-8859-6"},
    {"iso-8859-6-e", "ISO-8859-6"},
    {"iso-8859-6-i", "ISO-8859-6"},
    {"iso-8859-7", "ISO-8859-7"},
    {"iso-8859-8", "ISO-8859-8"},
    {"iso-8859-8-e", "ISO-8859-8"},
    {"iso-8859-8-i", "ISO-8859-8-I"},
    {"iso-8859-9", "windows-1254"},
    {"iso-ir-100", "windows-1252"},
    {"iso-ir-101", "ISO-8859-2"},
    {"iso-ir-109", "ISO-8859-3"},
    {"iso-ir-110", "ISO-8859-4"},
    {"iso-ir-126", "ISO-8859-7"},
    {"iso-ir-127", "ISO-8859-6"},
    {"iso-ir-138", "ISO-8859-8"},
    {"iso-ir-144", "ISO-8859-5"},
    {"iso-ir-148", "windows-1254"},
    {"iso-ir-149", "EUC-KR"},
    {"iso-ir-157", "ISO-8859-10"},
    {"iso-ir-58", "GBK"},
    {"iso8859-1", "windows-1252"},
    {"iso8859-10", "ISO-8859-10"},
    {"iso8859-11", "windows-874"},
    {"iso8859-13", "ISO-8859-13"},
    {"iso8859-14", "ISO-8859-14"},
    {"iso8859-15", "ISO-8859-15"},
    {"iso8859-2", "ISO-8859-2"},
    {"iso8859-3", "ISO-8859-3"},
    {"iso8859-4", "ISO-8859-4"},
    {"iso8859-5", "ISO-8859-5"},
    {"iso8859-6", "ISO-8859-6"},
    {"iso8859-7", "ISO-8859-7"},
    {"iso8859-8", "ISO-8859-8"},
    {"iso8859-9", "windows-1254"},
    {"iso88591", "windows-1252"},
    {"iso885910", "ISO-8859-10"},
    {"iso885911", "windows-874"},
    {"iso885913", "ISO-8859-13"},
    {"iso885914", "ISO-8859-14"},
    {"iso885915", "ISO-8859-15"},
    {"iso88592", "ISO-8859-2"},
    {"iso88593", "ISO-8859-3"},
    {"iso88594", "ISO-8859-4"},
    {"iso88595", "ISO-8859-5"},
    {"iso88596", "ISO-8859-6"},
    {"iso88597", "ISO-8859-7"},
    {"iso88598", "ISO-8859-8"},
    {"iso88599", "windows-1254"},
    {"iso_8859-1", "windows-1252"},
    {"iso_8859-15", "ISO-8859-15"},
    {"iso_8859-1:1987", "windows-1252"},
    {"iso_8859-2", "ISO-8859-2"},
    {"iso_8859-2:1987", "ISO-8859-2"},
    {"iso_8859-3", "ISO-8859-3"},
    {"iso_8859-3:1988", "ISO-8859-3"},
    {"iso_8859-4", "ISO-8859-4"},
    {"iso_8859-4:1988", "ISO-8859-4"},
    {"iso_8859-5", "ISO-8859-5"},
    {"iso_8859-5:1988", "ISO-8859-5"},
    {"iso_8859-6", "ISO-8859-6"},
    {"iso_8859-6:1987", "ISO-8859-6"},
    {"iso_8859-7", "ISO-8859-7"},
    {"iso_8859-7:1987", "ISO-8859-7"},
    {"iso_8859-8", "ISO-8859-8"},
    {"iso_8859-8:1988", "ISO-8859-8"},
    {"iso_8859-9", "windows-1254"},
    {"iso_8859-9:1989", "windows-1254"},
    {"koi", "KOI8-R"},
    {"koi8", "KOI8-R"},
    {"koi8-r", "KOI8-R"},
    {"koi8-ru", "KOI8-U"},
    {"koi8-u", "KOI8-U"},
    {"koi8_r", "KOI8-R"},
    {"korean", "EUC-KR"},
    {"ks_c_5601-1987", "EUC-KR"},
    {"ks_c_5601-1989", "EUC-KR"},
    {"ksc5601", "EUC-KR"},
    {"ksc_5601", "EUC-KR"},
    {"l1", "windows-1252"},
    {"l2", "ISO-8859-2"},
    {"l3", "ISO-8859-3"},
    {"l4", "ISO-8859-4"},
    {"l5", "windows-1254"},
    {"l6", "ISO-8859-10"},
    {"l9", "ISO-8859-15"},
    {"latin1", "windows-1252"},
    {"latin2", "ISO-8859-2"},
    {"latin3", "ISO-8859-3"},
    {"latin4", "ISO-8859-4"},
    {"latin5", "windows-1254"},
    {"latin6", "ISO-8859-10"},
    {"logical", "ISO-8859-8-I"},
    {"mac", "macintosh"},
    {"macintosh", "macintosh"},
    {"ms932", "Shift_JIS"},
    {"ms_kanji", "Shift_JIS"},
    {"replacement", "replacement"},
    {"shift-jis", "Shift_JIS"},
    {"shift_jis", "Shift_JIS"},
    {"sjis", "Shift_JIS"},
    {"sun_eu_greek", "ISO-8859-7"},
    {"tis-620", "windows-874"},
    {"ucs-2", "UTF-16LE"},
    {"unicode", "UTF-16LE"},
    {"unicode-1-1-utf-8", "UTF-8"},
    {"unicode11utf8", "UTF-8"},
    {"unicode20utf8", "UTF-8"},
    {"unicodefeff", "UTF-16LE"},
    {"unicodefffe", "UTF-16BE"},
    {"us-ascii", "windows-1252"},
    {"utf-16", "UTF-16LE"},
    {"utf-16be", "UTF-16BE"},
    {"utf-16le", "UTF-16LE"},
    {"utf-8", "UTF-8"},
    {"utf8", "UTF-8"},
    {"visual", "ISO-8859-8"},
    {"windows-1250", "windows-1250"},
    {"windows-1251", "windows-1251"},
    {"windows-1252", "windows-1252"},
    {"windows-1253", "windows-1253"},
    {"windows-1254", "windows-1254"},
    {"windows-1255", "windows-1255"},
    {"windows-1256", "windows-1256"},
    {"windows-1257", "windows-1257"},
    {"windows-1258", "windows-1258"},
    {"windows-31j", "Shift_JIS"},
    {"windows-874", "windows-874"},
    {"windows-949", "EUC-KR"},
    {"x-cp1250", "windows-1250"},
    {"x-cp1251", "windows-1251"},
    {"x-cp1252", "windows-1252"},
    {"x-cp1253", "windows-1253"},
    {"x-cp1254", "windows-1254"},
    {"x-cp1255", "windows-1255"},
    {"x-cp1256", "windows-1256"},
    {"x-cp1257", "windows-1257"},
    {"x-cp1258", "windows-1258"},
    {"x-euc-jp", "EUC-JP"},
    {"x-gbk", "GBK"},
    {"x-mac-cyrillic", "x-mac-cyrillic"},
    {"x-mac-roman", "macintosh"},
    {"x-mac-ukrainian", "x-mac-cyrillic"},
    {"x-sjis", "Shift_JIS"},
    {"x-unicode20utf8", "UTF-8"},
    {"x-user-defined", "x-user-defined"},
    {"x-x-big5", "Big5"},
};

// The ICU converter behind each encoding the Standard decodes through an index.
struct IcuName {
  // The encoding name is compared with the caller's, while converter is handed to ucnv_open, so it
  // has to be a null-terminated name that ICU knows.
  std::string_view encoding;
  const char* converter;
};
constexpr IcuName kIcuNames[] = {
    {"IBM866", "IBM866"},
    {"ISO-8859-2", "ISO-8859-2"},
    {"ISO-8859-3", "ISO-8859-3"},
    {"ISO-8859-4", "ISO-8859-4"},
    {"ISO-8859-5", "ISO-8859-5"},
    {"ISO-8859-6", "ISO-8859-6"},
    {"ISO-8859-7", "ISO-8859-7"},
    {"ISO-8859-8", "ISO-8859-8"},
    {"ISO-8859-8-I", "ISO-8859-8"},
    {"ISO-8859-10", "ISO-8859-10"},
    {"ISO-8859-13", "ISO-8859-13"},
    {"ISO-8859-14", "ISO-8859-14"},
    {"ISO-8859-15", "ISO-8859-15"},
    {"KOI8-R", "KOI8-R"},
    {"KOI8-U", "KOI8-U"},
    {"macintosh", "macintosh"},
    {"windows-874", "windows-874"},
    {"windows-1250", "windows-1250"},
    {"windows-1251", "windows-1251"},
    {"windows-1252", "windows-1252"},
    {"windows-1253", "windows-1253"},
    {"windows-1254", "windows-1254"},
    {"windows-1255", "windows-1255"},
    {"windows-1256", "windows-1256"},
    {"windows-1257", "windows-1257"},
    {"windows-1258", "windows-1258"},
    {"x-mac-cyrillic", "x-mac-cyrillic"},
    // The Standard decodes GBK with the gb18030 decoder.
    {"GBK", "gb18030"},
    {"gb18030", "gb18030"},
    {"Big5", "Big5-HKSCS"},
    {"EUC-JP", "EUC-JP"},
    {"ISO-2022-JP", "ISO_2022,locale=ja,version=0"},
    {"Shift_JIS", "windows-31j"},
    {"EUC-KR", "windows-949"},
};

// U+FFFD as its three UTF-8 bytes.
constexpr char kReplacement[] = "\xEF\xBF\xBD";

// Picks the UTF-8 length by range and writes the top bits first, six to each following byte. For
// 0x20AC the three-byte branch gives 0xE0 | 2, 0x80 | 2 and 0x80 | 0x2C, that is E2 82 AC. Nothing
// here rejects surrogates or values above 0x10FFFF, so callers must pass real code points.
void append_code_point(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Reads two bytes at a time and holds a lead surrogate back until the next unit shows whether it
// completes a pair. Surrogates never reach append_code_point on their own.
std::string decode_utf16(std::string_view bytes, bool big_endian) {
  std::string out;
  // A two-byte unit needs at most three bytes of UTF-8, hence one and a half times the input.
  out.reserve(bytes.size() + bytes.size() / 2);
  std::optional<char16_t> lead;
  std::size_t i = 0;
  // Stops before an incomplete unit, so after the loop i is below the size only when one odd byte
  // is left.
  for (; i + 1 < bytes.size(); i += 2) {
    const auto b0 = static_cast<unsigned char>(bytes[i]);
    const auto b1 = static_cast<unsigned char>(bytes[i + 1]);
    const char16_t unit = big_endian ? static_cast<char16_t>((b0 << 8) | b1) : static_cast<char16_t>((b1 << 8) | b0);
    if (lead) {
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        // Joins ten bits from each half. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        append_code_point(out, 0x10000 + ((static_cast<char32_t>(*lead) - 0xD800) << 10) + (unit - 0xDC00));
        lead.reset();
        continue;
      }
      // The held lead had no trail. It costs one U+FFFD, and the current unit is not used up: it
      // falls through and is judged afresh, perhaps as a new lead.
      out += kReplacement;
      lead.reset();
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      lead = unit;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      // A trail surrogate with no lead before it.
      out += kReplacement;
    } else {
      append_code_point(out, unit);
    }
  }
  // A lone lead surrogate or an odd byte at the end is one error.
  if (lead || i < bytes.size()) out += kReplacement;
  return out;
}

// ASCII stays as it is and the upper half moves to the private use area: 0x80 becomes U+F780 and
// 0xFF becomes U+F7FF. Every byte maps, so this decoder has no error case, and three output bytes
// per input byte are enough.
std::string decode_user_defined(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 3);
  for (unsigned char b : bytes) append_code_point(out, b < 0x80 ? b : 0xF780 + (b - 0x80));
  return out;
}

// Valid input is copied unchanged; only invalid input takes the lossy path.
std::string decode_utf8(std::string_view bytes) {
  if (text::is_valid_utf8(bytes)) return std::string(bytes);
  return text::utf8_lossy(bytes);
}

// Writes U+FFFD for every sequence the converter cannot map.
void replace_with_fffd(const void*, UConverterToUnicodeArgs* args, const char*, int32_t,
                                  UConverterCallbackReason reason, UErrorCode* err) {
  // ICU also calls this for reset, close and clone, whose reason codes come after UCNV_IRREGULAR.
  // Nothing may be written for those, or stray U+FFFD would appear in the output.
  if (reason > UCNV_IRREGULAR) return;
  // The error code has to be cleared before the write: ICU functions return at once when handed a
  // failure, and a code left set would stop the conversion.
  static const UChar kFffd = 0xFFFD;
  *err = U_ZERO_ERROR;
  ucnv_cbToUWriteUChars(args, &kFffd, 1, 0, err);
}

// Lets unique_ptr close the converter on every return path, the early failures included.
struct ConverterCloser {
  void operator()(UConverter* c) const { ucnv_close(c); }
};
using Converter = std::unique_ptr<UConverter, ConverterCloser>;

// Converts through ICU's UTF-16 pivot into a growing UTF-8 buffer. Returns nothing when a
// converter cannot be opened or the conversion itself fails; malformed input is no failure, since
// the callback replaces it.
std::optional<std::string> decode_icu(std::string_view bytes, const char* name) {
  UErrorCode status = U_ZERO_ERROR;
  Converter source(ucnv_open(name, &status));
  if (U_FAILURE(status)) return std::nullopt;
  status = U_ZERO_ERROR;
  Converter target(ucnv_open("UTF-8", &status));
  if (U_FAILURE(status)) return std::nullopt;
  status = U_ZERO_ERROR;
  ucnv_setToUCallBack(source.get(), replace_with_fffd, nullptr, nullptr, nullptr, &status);
  if (U_FAILURE(status)) return std::nullopt;

  // A first guess only, 166 bytes for 100 bytes of input. The 16 keeps the size above zero, so
  // that doubling it later always makes room.
  std::string out(bytes.size() + bytes.size() / 2 + 16, '\0');
  std::array<UChar, 4096> pivot;
  // Both pivot pointers and src live outside the loop because ICU advances them. After a full
  // output buffer they mark converted units not yet written, and starting them over would lose
  // text.
  UChar* pivot_source = pivot.data();
  UChar* pivot_target = pivot.data();
  const char* src = bytes.data();
  const char* src_end = bytes.data() + bytes.size();
  std::size_t written = 0;
  // True for the first call only: a reset on a later round would drop the state the converters
  // carry over.
  bool reset = true;
  while (true) {
    // Worked out anew each round, since resize may have moved the buffer.
    char* dst = out.data() + written;
    char* dst_end = out.data() + out.size();
    status = U_ZERO_ERROR;
    // The second true is the flush flag. The whole input is present, so a sequence cut off at its
    // end is an error to replace, not a reason to wait for more bytes.
    ucnv_convertEx(target.get(), source.get(), &dst, dst_end, &src, src_end, pivot.data(), &pivot_source,
                   &pivot_target, pivot.data() + pivot.size(), reset, true, &status);
    reset = false;
    written = static_cast<std::size_t>(dst - out.data());
    // Not a real failure: the buffer is doubled and the conversion goes on behind the bytes
    // already written.
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.resize(out.size() * 2);
      continue;
    }
    if (U_FAILURE(status)) return std::nullopt;
    break;
  }
  out.resize(written);
  return out;
}

// GBK and gb18030 pages are large and common, so their decoder is ours: the
// two-byte pairs through a table filled once from ICU's gb18030 converter,
// the rare four-byte sequences through the converter itself, and errors as
// the Standard's gb18030 decoder reports them (an ASCII byte after a lead is
// read again).
struct Gb18030Table {
  // Row by lead, column by trail: 126 leads from 0x81 to 0xFE, and 191 trails from 0x40 to 0xFE.
  // The column for 0x7F is never filled and stays 0.
  std::array<char16_t, 126 * 191> pairs{};  // lead 0x81..0xFE, trail 0x40..0xFE; 0 = unmapped
  Gb18030Table() {
    UErrorCode status = U_ZERO_ERROR;
    Converter cnv(ucnv_open("gb18030", &status));
    // Without the converter the table stays all zero, and the decoder then writes U+FFFD for
    // two-byte pairs.
    if (U_FAILURE(status)) return;
    status = U_ZERO_ERROR;
    // With the stop callback an unmapped pair comes back as a failure instead of a substitute
    // character, so its entry keeps the 0 that means unmapped.
    ucnv_setToUCallBack(cnv.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    for (int lead = 0x81; lead <= 0xFE; ++lead) {
      for (int trail = 0x40; trail <= 0xFE; ++trail) {
        if (trail == 0x7F) continue;
        const char bytes[2] = {static_cast<char>(lead), static_cast<char>(trail)};
        UChar out[4];
        status = U_ZERO_ERROR;
        // ucnv_toUChars resets the converter first, so a pair that failed cannot affect the next
        // one. Pairs that give more than one UTF-16 unit are left unmapped too.
        const int32_t n = ucnv_toUChars(cnv.get(), out, 4, bytes, 2, &status);
        if (U_SUCCESS(status) && n == 1 && out[0] != 0xFFFD) pairs[(lead - 0x81) * 191 + (trail - 0x40)] = out[0];
      }
    }
  }
};

std::optional<std::string> decode_icu(std::string_view bytes, const char* name);

// Walks the bytes once, choosing by the first byte and then the second: ASCII, the single byte
// 0x80, a four-byte sequence, or a pair looked up in the table. Each branch writes at most three
// bytes for each byte it consumes, which is what keeps the output inside the buffer.
std::string decode_gb18030(std::string_view bytes) {
  // Filled on the first call and shared by later ones; C++ makes the initialisation of a local
  // static thread-safe.
  static const Gb18030Table table;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::string result;
  // At most three output bytes per input byte (a lone byte becomes U+FFFD).
  // Locals only inside the loop: stores through char* may alias anything
  // reached by reference, which would force reloads on every byte.
  result.resize_and_overwrite(n * 3 + 4, [p, n, &bytes](char* out, std::size_t) {
    char* o = out;
    const char16_t* pairs = table.pairs.data();
    // Only for values from 0x800 to 0xFFFF that are not surrogates. Returns the new write
    // position.
    auto put3 = [](char* to, char16_t c) {
      to[0] = static_cast<char>(0xE0 | (c >> 12));
      to[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      to[2] = static_cast<char>(0x80 | (c & 0x3F));
      return to + 3;
    };
    std::size_t i = 0;
    while (i < n) {
      const unsigned char b = p[i];
      if (b < 0x80) {
        *o++ = static_cast<char>(b);
        ++i;
        continue;
      }
      // The one byte from 0x80 up that is valid alone: it stands for the euro sign.
      if (b == 0x80) {
        o = put3(o, 0x20AC);
        ++i;
        continue;
      }
      // 0xFF is never a lead, and a lead as the last byte has no trail. Testing i + 1 here makes
      // the read of p[i + 1] below valid.
      if (b == 0xFF || i + 1 >= n) {
        o = put3(o, 0xFFFD);
        ++i;
        continue;
      }
      const unsigned char t = p[i + 1];
      // A digit as second byte can only belong to a four-byte sequence, whose bytes run lead,
      // digit, lead, digit.
      if (t >= 0x30 && t <= 0x39) {
        if (i + 3 < n && p[i + 2] >= 0x81 && p[i + 2] <= 0xFE && p[i + 3] >= 0x30 && p[i + 3] <= 0x39) {
          auto four = decode_icu(bytes.substr(i, 4), "gb18030");
          const std::string text = four ? *four : std::string(kReplacement);
          // Capped at 12 bytes, the share of the buffer that four input bytes have, so a longer
          // result could not overrun it.
          std::memcpy(o, text.data(), std::min<std::size_t>(text.size(), 12));
          o += std::min<std::size_t>(text.size(), 12);
          i += 4;
        } else {
          o = put3(o, 0xFFFD);  // the bytes after the lead are read again
          ++i;
        }
        continue;
      }
      // b is between 0x81 and 0xFE here, as the branches above took all other values, so the index
      // stays in range. B0 A1 reads entry 47 * 191 + 97 = 9074.
      const char16_t c = (t >= 0x40 && t != 0x7F && t <= 0xFE) ? pairs[(b - 0x81) * 191 + (t - 0x40)] : 0;
      if (c == 0) {
        o = put3(o, 0xFFFD);
        // After a bad pair an ASCII trail is kept for the next round: 81 20 gives U+FFFD and a
        // space. A trail from 0x80 up is consumed with its lead, so 81 FF gives a single U+FFFD.
        i += t < 0x80 ? 1 : 2;
      } else if (c < 0x80) {
        *o++ = static_cast<char>(c);
        i += 2;
      } else if (c < 0x800) {
        o[0] = static_cast<char>(0xC0 | (c >> 6));
        o[1] = static_cast<char>(0x80 | (c & 0x3F));
        o += 2;
        i += 2;
      } else {
        o = put3(o, c);
        i += 2;
      }
    }
    // The returned length becomes the string's size, dropping the unused part of the buffer.
    return static_cast<std::size_t>(o - out);
  });
  return result;
}

// ISO-8859-16 is not in ICU's data; glibc's iconv has it (every byte maps).
std::string decode_iconv(std::string_view bytes, const char* name) {
  // iconv_open signals failure with the value -1, not with null.
  iconv_t cd = iconv_open("UTF-8", name);
  if (cd == reinterpret_cast<iconv_t>(-1)) return decode_utf8(bytes);
  // Meant for single-byte sets: a byte gives at most three bytes of UTF-8, so the buffer need not
  // grow. A multi-byte name would need this checked again.
  std::string out(bytes.size() * 3 + 4, '\0');
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  char* dst = out.data();
  std::size_t out_left = out.size();
  while (in_left > 0) {
    // iconv advances all four values even when it fails, so in points at the offending byte.
    // Stepping over it by hand is what keeps the loop from meeting the same error for ever.
    if (iconv(cd, &in, &in_left, &dst, &out_left) == static_cast<std::size_t>(-1)) {
      // Unmapped or cut off: one U+FFFD for the byte, then go on.
      std::memcpy(dst, kReplacement, 3);
      dst += 3;
      out_left -= 3;
      ++in;
      --in_left;
    }
  }
  iconv_close(cd);
  out.resize(out.size() - out_left);
  return out;
}

// Works on ASCII only and ignores the locale, so other bytes in a label stay as they are and
// simply match nothing.
std::string ascii_lower_trimmed(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

}  // namespace

// The view returned points into the static table and stays valid after the label is gone.
std::optional<std::string_view> lookup(std::string_view label) {
  const std::string key = ascii_lower_trimmed(label);
  auto it = std::lower_bound(std::begin(kLabels), std::end(kLabels), key,
                             [](const Label& l, const std::string& k) { return l.label < k; });
  // lower_bound gives the first label not less than the key, which may be a different one, so
  // equality still has to be tested.
  if (it == std::end(kLabels) || it->label != key) return std::nullopt;
  return it->encoding;
}

// Names are matched exactly, case included: "gbk" is a label, not a name, and would be read as
// UTF-8. The special decoders are tried before the ICU table.
std::string decode_as(std::string_view bytes, std::string_view encoding) {
  if (encoding == "UTF-16LE") return decode_utf16(bytes, false);
  if (encoding == "UTF-16BE") return decode_utf16(bytes, true);
  if (encoding == "x-user-defined") return decode_user_defined(bytes);
  // One U+FFFD for the whole input, however long; empty input gives empty text.
  if (encoding == "replacement") return bytes.empty() ? std::string() : std::string(kReplacement);
  if (encoding == "ISO-8859-16") return decode_iconv(bytes, "ISO-8859-16");
  if (encoding == "GBK" || encoding == "gb18030") return decode_gb18030(bytes);
  // The ASCII shortcut below leaves out ISO-2022-JP because its escape sequences are themselves
  // made of ASCII bytes and would be copied as text.
  for (const IcuName& n : kIcuNames) {
    if (n.encoding != encoding) continue;
    // Pure ASCII reads the same in every one of these but ISO-2022-JP.
    if (encoding != "ISO-2022-JP" &&
        std::all_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
      return std::string(bytes);
    }
    // When ICU fails, the loop ends and the bytes are read as UTF-8 like those of an unknown name.
    if (auto out = decode_icu(bytes, n.converter)) return std::move(*out);
    break;
  }
  return decode_utf8(bytes);
}

// Reports the encoding really used, which may differ from the one asked for: FF FE 41 00 with
// "windows-1252" gives "A" and "UTF-16LE".
Decoded decode(std::string_view bytes, std::string_view encoding) {
  if (bytes.starts_with("\xEF\xBB\xBF")) return {decode_utf8(bytes.substr(3)), "UTF-8"};
  if (bytes.starts_with("\xFE\xFF")) return {decode_utf16(bytes.substr(2), true), "UTF-16BE"};
  if (bytes.starts_with("\xFF\xFE")) return {decode_utf16(bytes.substr(2), false), "UTF-16LE"};
  // An unknown name is reported as UTF-8, in line with what decode_as does. Taking the name from
  // the table instead of the argument lets the returned view outlive the caller's string.
  std::string_view known = "UTF-8";
  for (const Label& l : kLabels) {
    if (l.encoding == encoding) {
      known = l.encoding;
      break;
    }
  }
  return {decode_as(bytes, known), known};
}

}  // namespace vorn::charset
