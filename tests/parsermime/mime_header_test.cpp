/*
 * Checks how header text becomes readable UTF-8. The table passes raw header values through
 * decode_mime_header, which decodes encoded words, trims blanks and replaces control characters.
 * The other tests call the narrower functions directly: one for header text that was decoded
 * before it was stored, one from Q text to bytes, one from bytes in a named charset to UTF-8, and
 * one that shortens a subject to a preview.
 */
#include "parsermime/mime_header.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora {
namespace {

// Both strings are built from plain literals in the table, which end at the first NUL, so a NUL
// has to be written in encoded form, as =00.
struct Case {
  const char* name;
  std::string input;
  std::string expected;
};

// Lets a failure name its row; it is found only in the namespace of Case.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class DecodeMimeHeader : public ::testing::TestWithParam<Case> {};

TEST_P(DecodeMimeHeader, Decodes) { EXPECT_EQ(decode_mime_header(GetParam().input), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Words, DecodeMimeHeader,
    ::testing::Values(
        Case{"empty_is_brak", "", "Brak"},
        Case{"blank_is_empty", " \t\r\n ", ""},
        Case{"plain_trimmed", "  Hello world  ", "Hello world"},
        Case{"unicode_blanks_trimmed", "\u00A0\u3000 Cześć \u2003", "Cześć"},
        Case{"b_utf8", "=?UTF-8?B?WmHFvMOzxYLEhw==?=", "Zażółć"},
        Case{"b_lower_letter", "=?utf-8?b?WmHFvMOzxYLEhw==?=", "Zażółć"},
        Case{"two_b_words_folded", "=?UTF-8?B?WmHFvMOzxYLEhw==?=\r\n =?UTF-8?B?Z8SZxZtsxIUgamHFusWE?=",
             "Zażółćgęślą jaźń"},
        Case{"adjacent_words_tab_and_lf", "=?utf-8?q?a?=\t\n=?utf-8?q?b?=", "ab"},
        Case{"adjacent_words_no_blank", "=?utf-8?q?a?==?utf-8?q?b?=", "ab"},
        Case{"word_then_plain_keeps_blank", "=?UTF-8?B?SGVsbG8=?= world", "Hello world"},
        Case{"plain_then_word_keeps_blank", "Re: =?UTF-8?B?SGVsbG8=?=", "Re: Hello"},
        Case{"b_missing_padding_unchanged", "=?UTF-8?B?SGVsbG8?=", "=?UTF-8?B?SGVsbG8?="},
        Case{"b_nonzero_trailing_bits_unchanged", "=?UTF-8?B?SGVsbG9=?=", "=?UTF-8?B?SGVsbG9=?="},
        Case{"b_blank_inside_unchanged", "=?UTF-8?B?SGVs bG8=?=", "=?UTF-8?B?SGVs bG8=?="},
        Case{"b_symbol_after_padding_unchanged", "=?UTF-8?B?SG=8?=", "=?UTF-8?B?SG=8?="},
        Case{"b_empty_text", "x=?utf-8?b?" "?=y", "xy"},
        Case{"split_multibyte_stays_whole", "=?UTF-8?B?YcU=?= =?UTF-8?B?vGI=?=", "ażb"},
        Case{"padded_words_keep_their_text", "=?UTF-8?B?YWJjIA==?= =?UTF-8?B?ZGVmIA==?=", "abc def"},
        Case{"split_over_b_and_q_words", "=?utf-8?Q?=C5?=\r\n =?UTF-8?B?vA==?=", "ż"},
        Case{"split_shift_jis_character", "=?shift_jis?B?kw==?= =?SHIFT_JIS?B?+pZ7?=", "日本"},
        Case{"split_over_three_words", "=?utf-8?q?=E6?= =?utf-8?q?=97?= =?utf-8?q?=A5x?=", "日x"},
        Case{"different_charsets_each_converted", "=?iso-8859-2?Q?=A3?= =?utf-8?Q?=C5=BC?=", "Łż"},
        Case{"split_not_joined_across_plain_text", "=?UTF-8?B?YcU=?= x =?UTF-8?B?vGI=?=",
             "a\uFFFD x \uFFFDb"},
        Case{"split_not_joined_across_charsets", "=?UTF-8?B?YcU=?= =?iso-8859-2?B?vGI=?=", "a\uFFFDźb"},
        Case{"unknown_charset_is_utf8", "=?x-unknown?Q?caf=C3=A9?=", "café"},
        Case{"rfc2231_language_suffix_is_unknown", "=?iso-8859-2*pl?Q?=C5=BC?=", "ż"},
        Case{"q_iso_8859_2", "=?ISO-8859-2?Q?=A3=F3d=BC?=", "Łódź"},
        Case{"q_underscore_and_bad_escape", "=?utf-8?q?a_b=zz_=4?=", "a b=zz =4"},
        Case{"q_trailing_question_mark_dropped", "=?utf-8?q?abc?" "?=", "abc"},
        Case{"q_inner_question_mark_kept", "=?utf-8?q?a?b?=", "a?b"},
        Case{"latin1_is_windows_1252", "=?latin1?q?=80_=E9?=", "€ é"},
        Case{"us_ascii_is_windows_1252", "=?us-ascii?q?=80?=", "€"},
        Case{"bom_wins_over_label", "=?iso-8859-2?B?77u/xbw=?=", "ż"},
        Case{"utf16_with_bom", "=?utf-16?B?//5oAGkA?=", "hi"},
        Case{"koi8_r", "=?koi8-r?B?8NLJ18XU?=", "Привет"},
        Case{"gb2312_decodes_as_gbk", "=?gb2312?B?xOO6ww==?=", "你好"},
        Case{"shift_jis", "=?Shift_JIS?B?k/qWew==?=", "日本"},
        Case{"iso_8859_16", "=?iso-8859-16?q?=AA?=", "Ș"},
        Case{"replacement_encoding", "=?iso-2022-kr?q?abc?=", "\uFFFD"},
        Case{"invalid_utf8_in_word", "=?utf-8?q?a=FFb?=", "a\uFFFDb"},
        Case{"invalid_utf8_in_plain_text", "a\xFF" "b", "a\uFFFDb"},
        Case{"unknown_encoding_unchanged", "=?utf-8?X?abc?=", "=?utf-8?X?abc?="},
        Case{"long_encoding_unchanged", "=?utf-8?BB?abc?=", "=?utf-8?BB?abc?="},
        Case{"empty_encoding_unchanged", "=?utf-8??abc?=", "=?utf-8??abc?="},
        Case{"malformed_word_keeps_its_blanks", "=?utf-8?X?a?= =?utf-8?q?b?=", "=?utf-8?X?a?= b"},
        Case{"word_then_malformed_keeps_blank", "=?utf-8?q?a?= =?utf-8?B?SGVsbG8?=", "a =?utf-8?B?SGVsbG8?="},
        Case{"malformed_between_words_ends_the_run", "=?utf-8?B?xQ==?= =?utf-8?X?a?= =?utf-8?B?vA==?=",
             "\uFFFD =?utf-8?X?a?= \uFFFD"},
        Case{"lone_opener_is_text", "Price =? 5", "Price =? 5"},
        Case{"no_closing_is_text", "Subject =?utf-8?q?abc", "Subject =?utf-8?q?abc"},
        Case{"only_charset_is_text", "=?utf-8 tail", "=?utf-8 tail"},
        Case{"malformed_then_word", "=?x =?utf-8?q?y?=", "=?x =?utf-8?q?y?="},
        Case{"search_spans_blanks", "=?a b?c d?e f?=", "=?a b?c d?e f?="},
        Case{"blank_before_plain_kept", "=?utf-8?q?a?=  b", "a  b"},
        // Control characters are shown as U+FFFD, never cut the value and never break its line; a tab
        // is a blank and stays; a fold of the raw text is joined.
        Case{"decoded_line_feed_shown", "=?utf-8?Q?Jan=0AKowalski?= <jan@example.test>",
             "Jan\uFFFDKowalski <jan@example.test>"},
        Case{"decoded_crlf_shown", "=?utf-8?B?YQ0KYg==?=", "a\uFFFD\uFFFDb"},
        Case{"decoded_nul_shown", "=?utf-8?Q?nul=00subject?=", "nul\uFFFDsubject"},
        Case{"decoded_tab_kept", "=?utf-8?q?a=09b?=", "a\tb"},
        Case{"decoded_del_and_c1_shown", "=?iso-8859-2?q?a=7Fb=85c?=", "a\uFFFDb\uFFFDc"},
        Case{"raw_control_shown", "a\x01" "b\x1B[31m", "a\uFFFDb\uFFFD[31m"},
        Case{"raw_c1_shown", "a\xC2\x9B" "b", "a\uFFFDb"},
        Case{"raw_fold_joined", "long\r\n subject", "long subject"},
        Case{"latin_letters_after_c1_kept", "=?iso-8859-2?q?=A3=F3d=BC?= \xC2\xA0x", "Łódź \u00A0x"}),
    [](const auto& info) { return std::string(info.param.name); });

// Stored header texts were decoded when their message was read; one stored before control characters
// were shown has them shown now.
TEST(StoredHeaderText, ControlsShown) {
  // The outer blanks and the final CRLF are trimmed, while the line feed inside the text is
  // replaced, so the value stays on one line.
  EXPECT_EQ(stored_header_text("  Jan\nKowalski <jan@example.test>\r\n"), "Jan\uFFFDKowalski <jan@example.test>");
  // The length is passed because the NUL would otherwise end the string after "a".
  EXPECT_EQ(stored_header_text(std::string("a\0b", 3)), "a\uFFFDb");
  // Text that looks like an encoded word is not decoded again: the stored value has been through
  // decoding once, and a second pass could change what it says.
  EXPECT_EQ(stored_header_text("=?utf-8?Q?a=0Ab?="), "=?utf-8?Q?a=0Ab?=");
  EXPECT_EQ(stored_header_text("tab\tkept"), "tab\tkept");
}

// Returns raw bytes with no charset applied. An underscore is a blank, and an escape needs two hex
// digits of either case; anything else is copied as it stands.
TEST(DecodeQ, Bytes) {
  EXPECT_EQ(decode_q_encoded_word_to_bytes("a_b"), "a b");
  EXPECT_EQ(decode_q_encoded_word_to_bytes("=41=4a=4A"), "AJJ");
  EXPECT_EQ(decode_q_encoded_word_to_bytes("=4"), "=4");
  EXPECT_EQ(decode_q_encoded_word_to_bytes("="), "=");
  // G is not a hex digit, so =G1 stays, while =00 becomes a real zero byte. The expected string
  // needs its length, 5, to hold that byte.
  EXPECT_EQ(decode_q_encoded_word_to_bytes("=G1=00x"), std::string("=G1\0x", 5));
  EXPECT_EQ(decode_q_encoded_word_to_bytes(""), "");
}

TEST(DecodeBytesWithCharset, Labels) {
  // Labels match whatever their case and with blanks around them.
  EXPECT_EQ(decode_bytes_with_charset("caf\xE9", " LATIN1\t"), "café");
  // The C1 control comes through here, so this function does not replace control characters as
  // decode_mime_header does.
  EXPECT_EQ(decode_bytes_with_charset("\x81", "windows-1252"), "\u0081");
  EXPECT_EQ(decode_bytes_with_charset("caf\xC3\xA9", "UTF8"), "café");
  // With a known label the byte-order mark is taken off, unlike in the next check.
  EXPECT_EQ(decode_bytes_with_charset("\xEF\xBB\xBFx", "utf-8"), "x");
  // An unknown label reads UTF-8 without removing a byte-order mark.
  EXPECT_EQ(decode_bytes_with_charset("\xEF\xBB\xBFx", "nonsense"), "\uFEFFx");
  // This encoding maps 0x80 to 0xFF onto U+F780 to U+F7FF, keeping the low byte.
  EXPECT_EQ(decode_bytes_with_charset("\x80\xFF", "x-user-defined"), "\uF780\uF7FF");
  // Empty input stays empty, whereas any text in this encoding turns into one U+FFFD, as the
  // replacement_encoding row shows.
  EXPECT_EQ(decode_bytes_with_charset("", "replacement"), "");
  // 00 68 is "h"; the odd byte left at the end becomes one U+FFFD and is not dropped.
  EXPECT_EQ(decode_bytes_with_charset(std::string("\0h\0", 3), "utf-16be"), "h\uFFFD");
  // D800 is a high surrogate with no partner. It alone is replaced, and the x after it survives.
  EXPECT_EQ(decode_bytes_with_charset(std::string("\x00\xD8x\x00", 4), "utf-16le"), "\uFFFDx");
  // '=' is 3D, so the units are D83D and DE00, a surrogate pair: 0x10000 + (0x3D << 10) + 0x200 =
  // 0x1F600.
  EXPECT_EQ(decode_bytes_with_charset(std::string("=\xD8\x00\xDE", 4), "utf-16le"), "\U0001F600");
  // FE FF marks big-endian UTF-16 and overrides the latin1 label, so 00 68 reads as "h".
  EXPECT_EQ(decode_bytes_with_charset(std::string("\xFE\xFF\x00h", 4), "latin1"), "h");
  // Bad multi-byte sequences become U+FFFD, never a control character.
  EXPECT_EQ(decode_bytes_with_charset("a\xA0\xA0" "b", "euc-jp").find('\x1A'), std::string::npos);
  // 0x85 opens a two-byte character whose second byte is absent. Only the absence of 0x1A, the
  // ASCII substitute control, is checked, not the exact output.
  EXPECT_EQ(decode_bytes_with_charset("\x85", "shift_jis").find('\x1A'), std::string::npos);
}

// A preview holds at most 50 characters: longer text is cut to 47 and "..." fills the last three
// places.
TEST(BuildPreview, Lengths) {
  const std::string fifty(50, 'a');
  EXPECT_EQ(build_preview_from_subject(fifty), fifty);
  EXPECT_EQ(build_preview_from_subject(fifty + "b"), std::string(47, 'a') + "...");
  std::string z50, z47;
  // ż takes two bytes, so z50 is 100 bytes long yet must come back whole: the limit counts
  // characters, and a cut must not split one.
  for (int i = 0; i < 50; ++i) z50 += "ż";
  for (int i = 0; i < 47; ++i) z47 += "ż";
  EXPECT_EQ(build_preview_from_subject(z50), z50);
  EXPECT_EQ(build_preview_from_subject(z50 + "ż"), z47 + "...");
  // Trimming comes before counting: 54 characters go in, and the 50 that remain need no cut.
  EXPECT_EQ(build_preview_from_subject("  " + fifty + "  "), fifty);
  EXPECT_EQ(build_preview_from_subject(""), "Brak podglądu");
  // A no-break space counts as blank too, so nothing is left and the placeholder is returned.
  EXPECT_EQ(build_preview_from_subject(" \t\u00A0"), "Brak podglądu");
}

}  // namespace
}  // namespace velmora
