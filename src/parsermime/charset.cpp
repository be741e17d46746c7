// Charset labels as browsers read them (WHATWG Encoding Standard) and decoding to UTF-8.
#include <iconv.h>
#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ustring.h>

#include <array>
#include <cerrno>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/ascii.h"
#include "common/utf8.h"
#include "parsermime/mime_header.h"

namespace velmora {
namespace {

// Only kConverter goes through ICU or iconv; the other kinds are decoded by code in this program
// and need no converter name.
enum class Kind { kUtf8, kUtf16Le, kUtf16Be, kReplacement, kUserDefined, kConverter };

struct Encoding {
  Kind kind;
  const char* icu_name;    // ICU converter, when kind is kConverter
  const char* iconv_name;  // used when ICU's data lacks the converter
};

constexpr Encoding kUtf8{Kind::kUtf8, nullptr, nullptr};

// Every label of the Encoding Standard, by the encoding it names. The multi-byte encodings map to the
// converters that match the standard's decoders (GBK decodes as gb18030, EUC-KR as windows-949, ...).
struct LabelGroup {
  // Every label in the group leads to this one encoding, and lookups hand out a pointer to it.
  Encoding encoding;
  std::vector<std::string_view> labels;
};

const std::vector<LabelGroup>& label_groups() {
  // Built on first use and kept until the program ends. find_encoding stores pointers into this
  // list, so it must not change afterwards. Labels must be written in lower case, because the
  // lookup lowers the text it is given. A label may name a wider encoding than it says:
  // "iso-8859-1" and "us-ascii" decode as windows-1252, so byte 0x93 reads as a curly quote and
  // not as a control character.
  static const std::vector<LabelGroup> groups = {
      {kUtf8, {"unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "utf-8", "utf8", "x-unicode20utf8"}},
      {{Kind::kConverter, "ibm-866_P100-1995", "IBM866"}, {"866", "cp866", "csibm866", "ibm866"}},
      {{Kind::kConverter, "ISO-8859-2", "ISO-8859-2"},
       {"csisolatin2", "iso-8859-2", "iso-ir-101", "iso8859-2", "iso88592", "iso_8859-2", "iso_8859-2:1987", "l2",
        "latin2"}},
      {{Kind::kConverter, "ISO-8859-3", "ISO-8859-3"},
       {"csisolatin3", "iso-8859-3", "iso-ir-109", "iso8859-3", "iso88593", "iso_8859-3", "iso_8859-3:1988", "l3",
        "latin3"}},
      {{Kind::kConverter, "ISO-8859-4", "ISO-8859-4"},
       {"csisolatin4", "iso-8859-4", "iso-ir-110", "iso8859-4", "iso88594", "iso_8859-4", "iso_8859-4:1988", "l4",
        "latin4"}},
      {{Kind::kConverter, "ISO-8859-5", "ISO-8859-5"},
       {"csisolatincyrillic", "cyrillic", "iso-8859-5", "iso-ir-144", "iso8859-5", "iso88595", "iso_8859-5",
        "iso_8859-5:1988"}},
      {{Kind::kConverter, "ISO-8859-6", "ISO-8859-6"},
       {"arabic", "asmo-708", "csiso88596e", "csiso88596i", "csisolatinarabic", "ecma-114", "iso-8859-6",
        "iso-8859-6-e", "iso-8859-6-i", "iso-ir-127", "iso8859-6", "iso88596", "iso_8859-6", "iso_8859-6:1987"}},
      {{Kind::kConverter, "ISO-8859-7", "ISO-8859-7"},
       {"csisolatingreek", "ecma-118", "elot_928", "greek", "greek8", "iso-8859-7", "iso-ir-126", "iso8859-7",
        "iso88597", "iso_8859-7", "iso_8859-7:1987", "sun_eu_greek"}},
      {{Kind::kConverter, "ISO-8859-8", "ISO-8859-8"},
       {"csiso88598e", "csisolatinhebrew", "hebrew", "iso-8859-8", "iso-8859-8-e", "iso-ir-138", "iso8859-8",
        "iso88598", "iso_8859-8", "iso_8859-8:1988", "visual"}},
      {{Kind::kConverter, "ISO-8859-8", "ISO-8859-8"}, {"csiso88598i", "iso-8859-8-i", "logical"}},
      {{Kind::kConverter, "ISO-8859-10", "ISO-8859-10"},
       {"csisolatin6", "iso-8859-10", "iso-ir-157", "iso8859-10", "iso885910", "l6", "latin6"}},
      {{Kind::kConverter, "ISO-8859-13", "ISO-8859-13"}, {"iso-8859-13", "iso8859-13", "iso885913"}},
      {{Kind::kConverter, "ISO-8859-14", "ISO-8859-14"}, {"iso-8859-14", "iso8859-14", "iso885914"}},
      {{Kind::kConverter, "ISO-8859-15", "ISO-8859-15"},
       {"csisolatin9", "iso-8859-15", "iso8859-15", "iso885915", "iso_8859-15", "l9"}},
      {{Kind::kConverter, "ISO-8859-16", "ISO-8859-16"}, {"iso-8859-16"}},
      {{Kind::kConverter, "KOI8-R", "KOI8-R"}, {"cskoi8r", "koi", "koi8", "koi8-r", "koi8_r"}},
      {{Kind::kConverter, "KOI8-U", "KOI8-U"}, {"koi8-ru", "koi8-u"}},
      {{Kind::kConverter, "macintosh", "MACINTOSH"}, {"csmacintosh", "mac", "macintosh", "x-mac-roman"}},
      {{Kind::kConverter, "windows-874", "CP874"},
       {"dos-874", "iso-8859-11", "iso8859-11", "iso885911", "tis-620", "windows-874"}},
      {{Kind::kConverter, "windows-1250", "CP1250"}, {"cp1250", "windows-1250", "x-cp1250"}},
      {{Kind::kConverter, "windows-1251", "CP1251"}, {"cp1251", "windows-1251", "x-cp1251"}},
      {{Kind::kConverter, "windows-1252", "CP1252"},
       {"ansi_x3.4-1968", "ascii", "cp1252", "cp819", "csisolatin1", "ibm819", "iso-8859-1", "iso-ir-100",
        "iso8859-1", "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1", "latin1", "us-ascii", "windows-1252",
        "x-cp1252"}},
      {{Kind::kConverter, "windows-1253", "CP1253"}, {"cp1253", "windows-1253", "x-cp1253"}},
      {{Kind::kConverter, "windows-1254", "CP1254"},
       {"cp1254", "csisolatin5", "iso-8859-9", "iso-ir-148", "iso8859-9", "iso88599", "iso_8859-9",
        "iso_8859-9:1989", "l5", "latin5", "windows-1254", "x-cp1254"}},
      {{Kind::kConverter, "windows-1255", "CP1255"}, {"cp1255", "windows-1255", "x-cp1255"}},
      {{Kind::kConverter, "windows-1256", "CP1256"}, {"cp1256", "windows-1256", "x-cp1256"}},
      {{Kind::kConverter, "windows-1257", "CP1257"}, {"cp1257", "windows-1257", "x-cp1257"}},
      {{Kind::kConverter, "windows-1258", "CP1258"}, {"cp1258", "windows-1258", "x-cp1258"}},
      {{Kind::kConverter, "x-mac-cyrillic", "MAC-CYRILLIC"}, {"x-mac-cyrillic", "x-mac-ukrainian"}},
      {{Kind::kConverter, "gb18030", "GB18030"},
       {"chinese", "csgb2312", "csiso58gb231280", "gb2312", "gb_2312", "gb_2312-80", "gbk", "iso-ir-58", "x-gbk",
        "gb18030"}},
      {{Kind::kConverter, "Big5-HKSCS", "BIG5-HKSCS"}, {"big5", "big5-hkscs", "cn-big5", "csbig5", "x-x-big5"}},
      {{Kind::kConverter, "EUC-JP", "EUC-JP"}, {"cseucpkdfmtjapanese", "euc-jp", "x-euc-jp"}},
      {{Kind::kConverter, "ISO-2022-JP", "ISO-2022-JP"}, {"csiso2022jp", "iso-2022-jp"}},
      {{Kind::kConverter, "windows-31j", "CP932"},
       {"csshiftjis", "ms932", "ms_kanji", "shift-jis", "shift_jis", "sjis", "windows-31j", "x-sjis"}},
      {{Kind::kConverter, "windows-949", "CP949"},
       {"cseuckr", "csksc56011987", "euc-kr", "iso-ir-149", "korean", "ks_c_5601-1987", "ks_c_5601-1989",
        "ksc5601", "ksc_5601", "windows-949"}},
      {{Kind::kReplacement, nullptr, nullptr},
       {"csiso2022kr", "hz-gb-2312", "iso-2022-cn", "iso-2022-cn-ext", "iso-2022-kr", "replacement"}},
      {{Kind::kUtf16Be, nullptr, nullptr}, {"unicodefffe", "utf-16be"}},
      {{Kind::kUtf16Le, nullptr, nullptr},
       {"csunicode", "iso-10646-ucs-2", "ucs-2", "unicode", "unicodefeff", "utf-16", "utf-16le"}},
      {{Kind::kUserDefined, nullptr, nullptr}, {"x-user-defined"}},
  };
  return groups;
}

// Returns null for a label that is unknown or empty. Case and surrounding white space do not
// matter: " UTF-8 " finds "utf-8".
const Encoding* find_encoding(std::string_view label) {
  static const auto table = [] {
    std::unordered_map<std::string_view, const Encoding*> map;
    for (const auto& group : label_groups())
      for (auto l : group.labels) map.emplace(l, &group.encoding);
    return map;
  }();
  // The standard's ASCII whitespace, which leaves out VT.
  constexpr std::string_view kLabelWhiteSpace = " \t\n\f\r";
  auto it = table.find(ascii_lower(trim_ascii(label, kLabelWhiteSpace)));
  return it == table.end() ? nullptr : it->second;
}

constexpr char32_t kReplacementChar = 0xFFFD;

std::string decode_utf16(std::string_view bytes, bool little_endian) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  // Reads the two bytes at `k`, so the caller must make sure that k + 1 is inside the input.
  auto unit = [&](std::size_t k) -> char32_t {
    auto a = static_cast<unsigned char>(bytes[k]), b = static_cast<unsigned char>(bytes[k + 1]);
    return little_endian ? (a | (b << 8)) : ((a << 8) | b);
  };
  while (i + 1 < bytes.size()) {
    char32_t u = unit(i);
    i += 2;
    // A high surrogate is joined with the low one after it: D83D DE00 gives 0x10000 + (0x3D << 10)
    // + 0x200 = U+1F600.
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 < bytes.size()) {
        char32_t low = unit(i);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          i += 2;
          append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
          continue;
        }
      }
      // Only the lone high surrogate is replaced. The unit after it has not been consumed and is
      // decoded by the next pass, so D800 0041 gives U+FFFD and then "A".
      append_utf8(out, kReplacementChar);
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      append_utf8(out, kReplacementChar);
    } else {
      append_utf8(out, u);
    }
  }
  if (i < bytes.size()) append_utf8(out, kReplacementChar);  // odd trailing byte
  return out;
}

// ICU's own substitution gives U+001A for some tables; every bad sequence must read as U+FFFD.
void to_unicode_replacement(const void*, UConverterToUnicodeArgs* args, const char*, int32_t,
                            UConverterCallbackReason reason, UErrorCode* err) {
  // The reasons up to UCNV_IRREGULAR report unassigned, illegal or irregular input; only those
  // call for a substitute.
  if (reason > UCNV_IRREGULAR) return;  // reset, close, clone
  // The status still holds the error that led to this call. It has to be cleared before the write,
  // because ICU functions do nothing when they are handed a failing status.
  static const UChar replacement = 0xFFFD;
  *err = U_ZERO_ERROR;
  ucnv_cbToUWriteUChars(args, &replacement, 1, 0, err);
}

// Lets a unique_ptr close the converter on every way out of the decoding.
struct ConverterCloser {
  void operator()(UConverter* c) const { ucnv_close(c); }
};

// Converts in two steps, from the charset to UTF-16 and from there to UTF-8. False tells
// decode_with to try iconv; malformed input is not a reason for it, since the callback replaces
// bad sequences.
bool decode_with_icu(const char* name, std::string_view bytes, std::string& out) {
  UErrorCode err = U_ZERO_ERROR;
  std::unique_ptr<UConverter, ConverterCloser> conv(ucnv_open(name, &err));
  if (U_FAILURE(err) || !conv) return false;
  err = U_ZERO_ERROR;
  // Set before any conversion, so that the first bad byte already goes through the replacement
  // callback.
  ucnv_setToUCallBack(conv.get(), to_unicode_replacement, nullptr, nullptr, nullptr, &err);
  if (U_FAILURE(err)) return false;
  // The constant keeps the buffer from being empty when there are no input bytes. The size is no
  // hard limit, as the loop below empties the buffer and goes on.
  std::vector<UChar> units(bytes.size() * 2 + 16);
  const char* src = bytes.data();
  const char* src_end = bytes.data() + bytes.size();
  std::u16string text;
  for (;;) {
    UChar* dst = units.data();
    err = U_ZERO_ERROR;
    // The flush argument is true because all the input is at hand: a sequence cut off at the end
    // is then reported as an error and not held back for more bytes.
    ucnv_toUnicode(conv.get(), &dst, units.data() + units.size(), &src, src_end, nullptr, true, &err);
    text.append(reinterpret_cast<const char16_t*>(units.data()), static_cast<std::size_t>(dst - units.data()));
    // A full buffer is no failure. `src` has moved on and the converter keeps what did not fit, so
    // the next pass continues from there. The units written so far were appended above, before
    // this test.
    if (err == U_BUFFER_OVERFLOW_ERROR) continue;
    if (U_FAILURE(err)) return false;
    break;
  }
  int32_t needed = 0;
  err = U_ZERO_ERROR;
  // The first call has no destination and only measures. ICU reports the missing room as
  // U_BUFFER_OVERFLOW_ERROR, the expected answer here, with the length in `needed`.
  u_strToUTF8WithSub(nullptr, 0, &needed, reinterpret_cast<const UChar*>(text.data()),
                     static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &err);
  if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return false;
  out.assign(static_cast<std::size_t>(needed), '\0');
  err = U_ZERO_ERROR;
  // The second call fills exactly `needed` bytes. No room is left for a terminating NUL, which ICU
  // reports as a warning and not as an error; std::string keeps its own terminator. Unpaired
  // surrogates are written as U+FFFD.
  u_strToUTF8WithSub(out.data(), needed, &needed, reinterpret_cast<const UChar*>(text.data()),
                     static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &err);
  return U_SUCCESS(err) || err == U_STRING_NOT_TERMINATED_WARNING;
}

struct IconvCloser {
  void operator()(iconv_t cd) const { iconv_close(cd); }
};

// For the few tables that ICU's data on this system leaves out.
bool decode_with_iconv(const char* name, std::string_view bytes, std::string& out) {
  iconv_t raw = iconv_open("UTF-8", name);
  // iconv_open reports failure with -1 and not with null, so this test must come before the
  // unique_ptr takes the descriptor; otherwise -1 would be passed to iconv_close.
  if (raw == reinterpret_cast<iconv_t>(-1)) return false;
  std::unique_ptr<std::remove_pointer_t<iconv_t>, IconvCloser> cd(raw);
  out.clear();
  // iconv takes a pointer to non-const input, hence the copy.
  std::string input(bytes);
  char* in = input.data();
  std::size_t in_left = input.size();
  std::array<char, 4096> buffer;
  // Each pass converts into an empty 4096-byte buffer, and iconv moves `in` and `in_left` past
  // what it has read. The loop ends when no input is left, so empty input gives an empty result.
  while (in_left > 0) {
    char* dst = buffer.data();
    std::size_t dst_left = buffer.size();
    std::size_t r = iconv(cd.get(), &in, &in_left, &dst, &dst_left);
    // The output is saved before the status is looked at, because iconv may have converted good
    // text before it stopped at a bad sequence.
    out.append(buffer.data(), buffer.size() - dst_left);
    if (r != static_cast<std::size_t>(-1)) continue;
    // E2BIG means only that the buffer is full; the next pass starts with it empty.
    if (errno == E2BIG) continue;
    // Invalid or truncated sequence: one replacement character, then go on after the bad byte.
    append_utf8(out, kReplacementChar);
    // iconv leaves `in` at the start of the bad sequence, so stepping over one byte is what lets
    // the loop advance. If FF is invalid in the charset, 41 FF 42 gives "A", U+FFFD, "B".
    ++in;
    --in_left;
  }
  return true;
}

// Malformed bytes never make this fail; each kind has its own way of replacing or mapping them.
std::string decode_with(const Encoding& enc, std::string_view bytes) {
  switch (enc.kind) {
    case Kind::kUtf8:
      return to_valid_utf8(bytes);
    case Kind::kUtf16Le:
      return decode_utf16(bytes, true);
    case Kind::kUtf16Be:
      return decode_utf16(bytes, false);
    // The content is not decoded at all: input of any length becomes a single U+FFFD, and empty
    // input stays empty.
    case Kind::kReplacement: {
      std::string out;
      if (!bytes.empty()) append_utf8(out, kReplacementChar);
      return out;
    }
    case Kind::kUserDefined: {
      std::string out;
      for (char c : bytes) {
        auto b = static_cast<unsigned char>(c);
        // ASCII stays as it is and the upper half moves to the private use area: 0x80 becomes
        // U+F780 and 0xFF becomes U+F7FF, so no byte value is lost.
        append_utf8(out, b < 0x80 ? b : 0xF780 + (b - 0x80));
      }
      return out;
    }
    case Kind::kConverter:
      break;
  }
  std::string out;
  // The order matters: ICU is preferred, iconv steps in when ICU cannot do it, and if both fail
  // the bytes are read as UTF-8 with repairs, so the caller gets text in any case.
  if (decode_with_icu(enc.icu_name, bytes, out)) return out;
  if (decode_with_iconv(enc.iconv_name, bytes, out)) return out;
  return to_valid_utf8(bytes);
}

}  // namespace

std::string decode_bytes_with_charset(std::string_view bytes, std::string_view charset_label) {
  const Encoding* enc = find_encoding(charset_label);
  // An unknown label means UTF-8, decided before the byte order marks are looked at.
  if (!enc) return to_valid_utf8(bytes);
  static constexpr Encoding kLe{Kind::kUtf16Le, nullptr, nullptr};
  static constexpr Encoding kBe{Kind::kUtf16Be, nullptr, nullptr};
  // For a known label, a byte order mark outranks it and is removed from the text: FF FE 41 00
  // labelled "iso-8859-2" gives "A". Without a mark the label decides.
  if (bytes.starts_with("\xEF\xBB\xBF")) return decode_with(kUtf8, bytes.substr(3));
  if (bytes.starts_with("\xFF\xFE")) return decode_with(kLe, bytes.substr(2));
  if (bytes.starts_with("\xFE\xFF")) return decode_with(kBe, bytes.substr(2));
  return decode_with(*enc, bytes);
}

}  // namespace velmora
