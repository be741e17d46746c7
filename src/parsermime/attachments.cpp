// Which parts of a message are attachments, and what their files may be called.
#include "parsermime/attachments.h"

#include <algorithm>

#include <unicode/uchar.h>
#include <unicode/utf8.h>


#include <fmt/core.h>

#include "common/log.h"
#include "common/utf8.h"
#include "parsermime/mime_header.h"
#include "parsermime/mime_parse.h"

namespace velmora {
namespace {

constexpr std::string_view kParseTag = "[DEBUG] parse_attachments_from_mime() - ";
constexpr std::string_view kPartTag = "[DEBUG] extract_attachments_from_part() - ";

// The comparison is case-sensitive, so `type` must already be lower case. Of the text types only
// CSV and calendar count by type alone; text/plain needs another reason, such as an attachment
// disposition.
bool is_attachment_type(std::string_view type) {
  for (std::string_view prefix : {"application/", "image/", "video/", "audio/", "font/"})
    if (type.starts_with(prefix)) return true;
  return type == "text/csv" || type == "text/calendar";
}

std::string_view yes_no(bool b) { return b ? "tak" : "nie"; }

// An attached message is named after its subject; the subject is any text, so it loses what a file name
// cannot hold (path separators, characters Windows refuses, control characters, leading dots) and is
// bounded.
std::string attached_message_name(GMimeObject* part) {
  constexpr std::size_t kMaxChars = 100;
  GMimeMessage* inner = mime::attached_message(part);
  const std::string text = inner ? mime::header_text(GMIME_OBJECT(inner), "Subject").value_or("") : std::string();
  std::string name;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto len = static_cast<int32_t>(text.size());
  std::size_t chars = 0;
  // The bound counts code points, not bytes, so a subject in a non-Latin script keeps as many
  // characters as an English one.
  for (int32_t i = 0; i < len && chars < kMaxChars; ++chars) {
    const int32_t start = i;
    UChar32 c;
    // U8_NEXT moves `i` past one code point and sets `c` negative for an ill-formed sequence. A
    // negative value is below 0x20, so broken bytes become '_' and the name stays valid UTF-8.
    U8_NEXT(s, i, len, c);
    constexpr std::string_view kRefused = R"(/\:*?"<>|)";
    // The c < 0x80 test must come before the cast: U+012F cut down to one byte would be 0x2F, a
    // slash, and a harmless letter would be refused.
    const bool refused = c < 0x20 || (c >= 0x7F && c < 0xA0) ||
                         (c < 0x80 && kRefused.find(static_cast<char>(c)) != std::string_view::npos);
    if (refused)
      name.push_back('_');
    else
      name.append(text, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
  }
  // White space goes first so that dots behind leading blanks are found too. "Re: a/b" ends as
  // "Re_ a_b.eml"; a subject of dots alone, or none, gives "attachment.eml".
  name = trim_unicode_white_space(name);
  const std::size_t first = name.find_first_not_of('.');
  name = first == std::string::npos ? std::string() : name.substr(first);
  return (name.empty() ? std::string("attachment") : name) + ".eml";
}

// Names as trace lines show them: one line, bounded, whatever the message put in them.
std::string for_trace(std::string_view name) {
  constexpr std::size_t kMax = 256;
  std::string out;
  // The cast to unsigned keeps bytes of 0x80 and above from comparing as negative and turning into
  // '?'. The cut at 256 bytes can split a UTF-8 sequence, which is why the text is repaired after
  // it.
  for (char c : name.substr(0, kMax)) out.push_back(static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? '?' : c);
  if (name.size() > kMax) out += "...";
  return to_valid_utf8(out);
}

// Letters and digits of any script.
bool is_letter_or_digit(UChar32 c) {
  // Alphabetic does not cover digits, so the number categories are tested separately; they take in
  // '7' as well as a superscript two.
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Cuts `text` to at most `max_bytes` without splitting a UTF-8 sequence (text is valid UTF-8).
std::string_view cut_utf8(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // text[end] is the first byte dropped. While it is a continuation byte the cut would fall inside
  // a character, so it moves back to the lead byte: "aé" is 3 bytes, and a limit of 2 gives "a".
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace

// Shortening keeps a short extension.
std::pair<std::string_view, std::string_view> split_extension(std::string_view name) {
  // Only the last dot counts, and the 16 bytes include it: "a.tar.gz" gives "a.tar" and ".gz",
  // while ".profile" stays whole. Both results are views into `name` and live no longer than its
  // bytes.
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name.size() - dot > 16) return {name, {}};
  return {name.substr(0, dot), name.substr(dot)};
}

std::string fit_component(std::string_view stem, std::string_view ext, std::size_t max_bytes) {
  // Dropping an extension that would fill the limit leaves room for the stem and keeps the
  // subtraction below from wrapping. "report" and ".pdf" give "repo.pdf" for 8 bytes and "repo"
  // for 4.
  if (ext.size() >= max_bytes) ext = {};
  std::string out(cut_utf8(stem, max_bytes - ext.size()));
  out += ext;
  return out;
}

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view data) {
  std::uint64_t v0 = 0x736f6d6570736575ULL ^ k0;
  std::uint64_t v1 = 0x646f72616e646f6dULL ^ k1;
  std::uint64_t v2 = 0x6c7967656e657261ULL ^ k0;
  std::uint64_t v3 = 0x7465646279746573ULL ^ k1;
  // `b` must lie between 1 and 63, because shifting a 64-bit value by 64 is undefined.
  auto rotl = [](std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
  auto round = [&] {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  };
  const std::size_t len = data.size();
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t i = 0;
  for (; i + 8 <= len; i += 8) {
    std::uint64_t m = 0;
    // The word is built byte by byte, lowest byte first, so the hash is the same whatever the
    // machine's byte order and the data's alignment.
    for (int k = 7; k >= 0; --k) m = (m << 8) | p[i + k];
    v3 ^= m;
    round();
    v0 ^= m;
  }
  // The last word holds the length modulo 256 in its top byte and the 0 to 7 leftover bytes below.
  // For 11 bytes, one full word is mixed above, then this one with 0x0B on top and bytes 8 to 10
  // at the bottom. It is mixed in even when nothing is left over.
  std::uint64_t b = static_cast<std::uint64_t>(len & 0xFF) << 56;
  for (std::size_t k = 0; i + k < len; ++k) b |= static_cast<std::uint64_t>(p[i + k]) << (8 * k);
  v3 ^= b;
  round();
  v0 ^= b;
  v2 ^= 0xFF;
  round();
  round();
  round();
  return v0 ^ v1 ^ v2 ^ v3;
}

std::string attachment_name_hash(std::string_view filename) {
  std::string input(filename);
  // The extra byte is part of the hashed input; without it every name would get a different hash.
  input.push_back('\xFF');
  // The number is printed without padding, so the result is shorter than 8 digits when the hash is
  // below 0x10000000. The fixed keys give a name the same hash in each run.
  std::string hex = fmt::format("{:x}", siphash13(0, 0, input));
  return hex.substr(0, 8);
}

std::string safe_file_component(std::string_view name, std::size_t max_bytes) {
  // The fallback "_" needs one byte, so a limit of 0 is taken as 1.
  if (max_bytes < 1) max_bytes = 1;
  const std::string valid = to_valid_utf8(name);
  std::string safe;
  safe.reserve(valid.size());
  const auto* s = reinterpret_cast<const uint8_t*>(valid.data());
  const auto len = static_cast<int32_t>(valid.size());
  int32_t i = 0;
  while (i < len) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, len, c);
    // Each refused character becomes a single '_', however many bytes it had: "maj/faktura 2.pdf"
    // gives "maj_faktura_2.pdf". The c > 0 test keeps NUL and error values away from the ICU
    // lookups.
    if (c == '.' || c == '-' || c == '_' || (c > 0 && is_letter_or_digit(c)))
      safe.append(valid, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
    else
      safe.push_back('_');
  }
  // The length is checked after the replacement, which can only make the name shorter.
  if (safe.size() > max_bytes) {
    auto [stem, ext] = split_extension(safe);
    safe = fit_component(stem, ext, max_bytes);
  }
  if (safe.empty()) safe = "_";
  // This must come after the shortening, which can itself produce a dot name: "..." with a limit
  // of 2 is cut to "..", then becomes "__". The length does not change, so the limit still holds.
  if (safe == "." || safe == "..") safe.assign(safe.size(), '_');
  return safe;
}

std::string generated_attachment_name(std::string_view type) {
  static const std::pair<std::string_view, std::string_view> kKnown[] = {
      {"image/png", "png"},       {"image/jpg", "jpg"},        {"image/jpeg", "jpg"},
      {"image/gif", "gif"},       {"image/webp", "webp"},      {"video/mp4", "mp4"},
      {"audio/mpeg", "mp3"},      {"application/pdf", "pdf"},  {"application/zip", "zip"},
      {"application/x-zip-compressed", "zip"},
  };
  // Exact matches win; the search below only handles types outside the table. There
  // "application/x-pdf" gives pdf, and a type with no slash or no known word keeps "bin".
  for (const auto& [t, ext] : kKnown)
    if (type == t) return "attachment." + std::string(ext);
  std::string_view ext = "bin";
  if (std::size_t slash = type.find('/'); slash != std::string_view::npos) {
    std::string_view sub = type.substr(slash + 1);
    if (sub.find("pdf") != std::string_view::npos) ext = "pdf";
    else if (sub.find("zip") != std::string_view::npos) ext = "zip";
    else if (sub.find("png") != std::string_view::npos) ext = "png";
    else if (sub.find("jpeg") != std::string_view::npos || sub.find("jpg") != std::string_view::npos) ext = "jpg";
  }
  return "attachment." + std::string(ext);
}

namespace {

// One kept attachment, for the summary lines.
struct Kept {
  std::string filename;
  std::uint64_t size = 0;
  std::string content_type;
  std::string disposition;
};

// Walks depth first, a part before its children, which gives document order. Any one of the
// criteria makes a part an attachment; `keep` then decides through its result whether it is
// counted. `kept` is shared by the whole recursion and gathers the records for the summary.
void walk_part(GMimeObject* part, const KeepAttachment& keep, std::vector<Kept>& kept) {
  if (!part) return;
  const std::string type = mime::mime_type(part);
  const mime::Disposition disp = mime::disposition(part);
  const std::optional<std::string> name = mime::file_name(part);
  log::info("{}część {}, dyspozycja {}{}", kPartTag, for_trace(type), for_trace(mime::disposition_word(disp)),
            disp.present ? "" : " (brak nagłówka)");
  log::info("{}nazwa pliku: {}", kPartTag, name ? for_trace(*name) : std::string("(brak)"));

  const bool explicit_attachment = disp.kind == mime::DispositionKind::kAttachment;
  const bool inline_with_name = disp.kind == mime::DispositionKind::kInline && name.has_value();
  // By this test a name alone does not make a text/plain or text/html part an attachment, since
  // such a part may be the message body.
  const bool name_on_non_body = name.has_value() && type != "text/plain" && type != "text/html";
  const bool attachment_type = is_attachment_type(type);
  // A forwarded mail, a digest entry or a bounced original: always a file of its own.
  const bool attached_message = type == "message/rfc822" || mime::attached_message(part) != nullptr;
  log::info("{}kryteria: explicit={}, inline z nazwą={}, nazwa poza treścią={}, typ załącznika={}, wiadomość={}",
            kPartTag, yes_no(explicit_attachment), yes_no(inline_with_name), yes_no(name_on_non_body),
            yes_no(attachment_type), yes_no(attached_message));

  if (explicit_attachment || inline_with_name || name_on_non_body || attachment_type || attached_message) {
    AttachmentInfo info;
    // The part's own name comes first, then the subject for an attached message, then a name made
    // from the type.
    info.filename = name ? *name : attached_message ? attached_message_name(part) : generated_attachment_name(type);
    info.content_type = type;
    info.disposition = mime::disposition_word(disp);
    info.encoded_size = static_cast<std::uint64_t>(mime::encoded_size(part));
    // Nothing is decoded until `keep` calls the reader. It holds a bare pointer to the part, so it
    // must not be used once the message is freed.
    const ReadAttachment read = [part](const DecodedBytes& piece) { return mime::decode_body(part, piece); };
    auto size = keep(info, read);
    // A failure or an empty body skips only this part: nothing is recorded, and the walk goes on
    // to its children and siblings.
    if (!size) {
      log::err("[DEBUG] extract_attachments_from_part() - błąd pobierania treści: {}", size.error());
    } else if (*size == 0) {
      log::info("{}⚠ POMIJAM pusty załącznik", kPartTag);
    } else {
      log::info("{}✓ DODAJĘ załącznik: {} ({} bajtów, {})", kPartTag, for_trace(info.filename), *size,
                info.content_type);
      kept.push_back(Kept{info.filename, *size, info.content_type, info.disposition});
    }
  } else {
    log::info("{}✗ POMIJAM część {}", kPartTag, for_trace(type));
  }

  if (mime::parts_too_deep(part)) log::info("{}części zagnieżdżone zbyt głęboko pominięte", kPartTag);
  // Children are visited even when the part itself was kept.
  const auto children = mime::subparts(part);
  for (std::size_t i = 0; i < children.size(); ++i) {
    log::info("{}wchodzę w podczęść {}/{}", kPartTag, i + 1, children.size());
    walk_part(children[i], keep, kept);
    log::info("{}wychodzę z podczęści {}/{}, załączników: {}", kPartTag, i + 1, children.size(), kept.size());
  }
}

// Keeps an attachment's bytes in memory.
KeepAttachment into(std::vector<MimeAttachment>& out) {
  // The returned callback refers to `out`, which must outlive it.
  return [&out](const AttachmentInfo& info, const ReadAttachment& read) -> Result<std::uint64_t> {
    MimeAttachment a;
    a.filename = info.filename;
    a.content_type = info.content_type;
    a.disposition = info.disposition;
    // Decoded bytes are never more than their encoded form: room for that many spares growing the
    // buffer step by step.
    a.data.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(info.encoded_size, std::uint64_t{1} << 31)));
    auto size = read([&](std::span<const std::uint8_t> bytes) {
      a.data.insert(a.data.end(), bytes.begin(), bytes.end());
      return true;
    });
    if (!size) return fail(size.error());
    // Only a complete, non-empty body reaches `out`. After a failure the bytes read so far vanish
    // with `a`.
    if (*size > 0) out.push_back(std::move(a));
    return size;
  };
}

}  // namespace

void extract_attachments_from_part(GMimeObject* part, std::vector<MimeAttachment>& out) {
  // The walk needs somewhere to put its records; here they are dropped, as `out` holds the result.
  std::vector<Kept> kept;
  walk_part(part, into(out), kept);
}

std::size_t for_each_attachment(std::string_view raw, const KeepAttachment& keep) {
  log::info("{}długość wejścia: {} bajtów", kParseTag, raw.size());
  // `message` owns the part tree, so `top` and the readers passed to `keep` are valid only until
  // this function returns. When parsing fails, `keep` is not called.
  auto message = mime::parse_message(raw);
  if (!message) {
    log::err("[DEBUG] parse_attachments_from_mime() - błąd parsowania MIME: {}", message.error());
    return 0;
  }
  GMimeObject* top = mime::top_part(message->get());
  log::info("{}typ główny: {}, podczęści: {}", kParseTag, mime::mime_type(top), mime::subparts(top).size());
  std::vector<Kept> kept;
  walk_part(top, keep, kept);
  if (kept.empty()) {
    log::info("{}UWAGA: brak załączników! Sprawdzam strukturę MIME...", kParseTag);
  } else {
    log::info("{}znaleziono {} załączników", kParseTag, kept.size());
    for (const auto& a : kept)
      log::info("{}- {} ({} bajtów, {}, {})", kParseTag, for_trace(a.filename), a.size, a.content_type,
                for_trace(a.disposition));
  }
  return kept.size();
}

std::vector<MimeAttachment> parse_attachments_from_mime(std::string_view raw) {
  std::vector<MimeAttachment> out;
  // The count can be ignored: `into` adds one entry for each attachment counted.
  for_each_attachment(raw, into(out));
  return out;
}

}  // namespace velmora
