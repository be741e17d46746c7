// The records' one JSON form: the writer's exact bytes and escaping, the readers' first-fault errors,
// the array form, and writer -> reader round trips.
#include <cstdint>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "records/record_fields.h"
#include "records/records.h"

namespace velmora {
namespace {

using nlohmann::json;

// ---------------------------------------------------------------------------------------------------
// Writer

std::string literal(std::string_view text) {
  std::string out;
  // The writer appends to the string it is given, quotes included, so starting from an empty one
  // leaves just the literal.
  write_json_string(out, text);
  return out;
}

// One row of the escaping table. The name becomes part of the test name, so it must be unique and
// made of letters, digits and underscores. The input is a std::string because one row carries a
// NUL byte, which a C string would end at.
struct EscapeCase {
  const char* name;
  std::string input;
  std::string expected;  // the JSON literal, quotes included
};

class WriterEscaping : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(WriterEscaping, WritesTheExactLiteral) {
  const auto& c = GetParam();
  EXPECT_EQ(literal(c.input), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, WriterEscaping,
    ::testing::Values(
        EscapeCase{"plain", "abc", "\"abc\""},
        EscapeCase{"empty", "", "\"\""},
        EscapeCase{"line_feed", "a\nb", "\"a\\nb\""},
        EscapeCase{"tab", "a\tb", "\"a\\tb\""},
        EscapeCase{"quote", "say \"hi\"", "\"say \\\"hi\\\"\""},
        EscapeCase{"backslash", "C:\\dir", "\"C:\\\\dir\""},
        EscapeCase{"solidus_unchanged", "a/b", "\"a/b\""},
        EscapeCase{"e_acute_as_utf8", "\xC3\xA9", "\"\xC3\xA9\""},
        EscapeCase{"backspace_formfeed_cr", "\b\f\r", "\"\\b\\f\\r\""},
        EscapeCase{"unit_separator_lower_hex", "\x1F", "\"\\u001f\""},
        EscapeCase{"nul", std::string("a\0b", 3), "\"a\\u0000b\""},
        EscapeCase{"vertical_tab", "\x0B", "\"\\u000b\""},
        EscapeCase{"escape_char", "\x1B", "\"\\u001b\""},
        EscapeCase{"delete_unchanged", "\x7F", "\"\x7F\""},
        EscapeCase{"emoji_unchanged", "\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
        EscapeCase{"mixed", "x\n\t\"\\/\xC3\xA9\x1F\x7F", "\"x\\n\\t\\\"\\\\/\xC3\xA9\\u001f\x7F\""},
        // Bytes that are not UTF-8 never make the writer fail: each bad sequence becomes U+FFFD.
        EscapeCase{"invalid_byte", "a\xFF" "b", "\"a\xEF\xBF\xBD" "b\""},
        EscapeCase{"truncated_sequence", "a\xC3", "\"a\xEF\xBF\xBD\""},
        EscapeCase{"overlong_solidus", "\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
        EscapeCase{"surrogate", "\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
        EscapeCase{"invalid_then_control", "\xFF\n", "\"\xEF\xBF\xBD\\n\""}),
    [](const auto& info) { return std::string(info.param.name); });

// Long texts are scanned several bytes at a time: one byte that needs an escape, or a neighbour of one
// that does not, at every position of a text (word edges and the short tail included) is written as
// nlohmann writes it.
TEST(RecordWriter, LongTextsEscapeEveryByteWhereverItSits) {
  // The bytes sit on both sides of the writer's limits: 0x1F and 0x20 around the end of the
  // control range, 0x21 and 0x23 around the quote, 0x5B and 0x5D around the backslash. The NUL is
  // added as a string of its own, since a plain literal would stop at it.
  const std::string bytes = std::string("\"\\\n\r\t", 5) + std::string(1, '\0') +
                            "\x01\x1f\x20\x21\x23\x5b\x5d\x7f\x7e/" + "\xC3\xA9";
  for (std::size_t b = 0; b < bytes.size(); ++b) {
    // The two bytes of the accented letter go in as a pair, and the loop skips the second one, so
    // the text stays valid UTF-8.
    const std::string special = bytes[b] == '\xC3' ? std::string("\xC3\xA9") : std::string(1, bytes[b]);
    if (bytes[b] == '\xA9') continue;
    // Position 0 is the first byte and 40 the last of the 41, so the special byte meets each
    // offset within a word as well as the leftover tail.
    for (std::size_t at = 0; at <= 40; ++at) {
      std::string text(41, 'a');
      text.replace(at, 1, special);
      SCOPED_TRACE(::testing::Message() << "byte " << static_cast<int>(static_cast<unsigned char>(bytes[b]))
                                      << " at " << at);
      // With its default settings dump() throws on invalid UTF-8, so it can serve as the reference
      // only because these texts are well formed.
      EXPECT_EQ(literal(text), json(text).dump());
    }
  }
  // Every byte needing an escape, side by side and inside plain runs.
  std::string mixed;
  // The run of x before each character has c % 11 letters, which keeps shifting its offset. Ten
  // stand before the line feed (10) and none before the vertical tab (11), so those two come out
  // side by side. Stopping below 0x80 keeps the text ASCII.
  for (int c = 0; c < 0x80; ++c) mixed += std::string(static_cast<std::size_t>(c % 11), 'x') + static_cast<char>(c);
  EXPECT_EQ(literal(mixed), json(mixed).dump());
}

TEST(RecordWriter, MailWithAbsentOptionalsWritesEveryKeyInOrder) {
  // original_mailbox and sender_type are left unset on purpose; they are the two fields expected
  // as null below.
  MailRecord m;
  m.id = "a@b.c-inbox-7";
  m.subject = "Hej";
  m.from_email = "x@y.z";
  m.to_email = "a@b.c";
  m.date = "Mon, 1 Jan 2024 10:00:00 +0000";
  m.content = "tresc";
  m.preview = "podglad";
  m.unread = false;
  m.mailbox_type = "inbox";
  m.account_email = "a@b.c";
  m.ai_sensitive = true;
  m.created_at = "2024-01-01 10:00:00";
  m.updated_at = "2024-01-02 10:00:00";
  // The whole text is compared, so a dropped key, a changed order or an added space fails. An
  // absent optional keeps its key with the value null, which means the set of keys does not depend
  // on the data.
  EXPECT_EQ(to_json_text(m),
            "{\"id\":\"a@b.c-inbox-7\",\"subject\":\"Hej\",\"from_email\":\"x@y.z\",\"to_email\":\"a@b.c\","
            "\"date\":\"Mon, 1 Jan 2024 10:00:00 +0000\",\"content\":\"tresc\",\"preview\":\"podglad\","
            "\"unread\":false,\"mailbox_type\":\"inbox\",\"account_email\":\"a@b.c\","
            "\"original_mailbox\":null,\"sender_type\":null,\"ai_sensitive\":true,"
            "\"created_at\":\"2024-01-01 10:00:00\",\"updated_at\":\"2024-01-02 10:00:00\"}");
}

TEST(RecordWriter, ContactWithAbsentOptionalsWritesNulls) {
  // The values follow the declaration order of the struct: the three nullopt are phone, notes and
  // default_agent_id. Reordering the fields would silently shift these strings.
  ContactRecord c{"c1", "Anna", "anna@example.com", std::nullopt, std::nullopt, std::nullopt, "t1", "t2"};
  EXPECT_EQ(to_json_text(c),
            "{\"id\":\"c1\",\"name\":\"Anna\",\"email\":\"anna@example.com\",\"phone\":null,\"notes\":null,"
            "\"default_agent_id\":null,\"created_at\":\"t1\",\"updated_at\":\"t2\"}");
  // An empty string is a present value and is written as "", distinct from the null of an absent
  // one.
  c.phone = "";
  c.default_agent_id = "agent-1";
  EXPECT_EQ(to_json_text(c),
            "{\"id\":\"c1\",\"name\":\"Anna\",\"email\":\"anna@example.com\",\"phone\":\"\",\"notes\":null,"
            "\"default_agent_id\":\"agent-1\",\"created_at\":\"t1\",\"updated_at\":\"t2\"}");
}

TEST(RecordWriter, AccountPortsAreNumbers) {
  AccountRecord a;
  a.id = "account-1";
  a.email = "a@b.c";
  // The quote inside the password shows that ordinary record fields go through the same escaping
  // as the literals tested above.
  a.password = "p\"w";
  a.server = "imap.b.c";
  a.port = 993;
  a.ssl = true;
  a.smtp_ssl = false;
  a.enabled = true;
  a.created_at = "c";
  a.updated_at = "u";
  EXPECT_EQ(to_json_text(a),
            "{\"id\":\"account-1\",\"email\":\"a@b.c\",\"password\":\"p\\\"w\",\"auth_method\":null,"
            "\"server\":\"imap.b.c\",\"port\":993,\"ssl\":true,\"smtp_server\":null,\"smtp_port\":null,"
            "\"smtp_ssl\":false,\"enabled\":true,\"created_at\":\"c\",\"updated_at\":\"u\"}");
  // A present optional number takes the place of the null seen before, and its minus sign is kept.
  a.smtp_port = -1;
  // The lowest 32-bit value has no positive counterpart in 32 bits, so digits produced by negating
  // an int32_t first would go wrong here.
  a.port = INT32_MIN;
  a.auth_method = "password";
  a.smtp_server = "smtp.b.c";
  std::string text = to_json_text(a);
  // Each fragment includes the following key or comma, which checks that the value ends there and
  // still stands beside its neighbour.
  EXPECT_NE(text.find("\"auth_method\":\"password\",\"server\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"port\":-2147483648,"), std::string::npos) << text;
  EXPECT_NE(text.find("\"smtp_server\":\"smtp.b.c\",\"smtp_port\":-1,"), std::string::npos) << text;
}

TEST(RecordWriter, OtherRecordsInDeclarationOrder) {
  EXPECT_EQ(to_json_text(MailboxRecord{"m1", "INBOX", "inbox", "account-1", false, "c", "u"}),
            "{\"id\":\"m1\",\"name\":\"INBOX\",\"mailbox_type\":\"inbox\",\"account_id\":\"account-1\","
            "\"enabled\":false,\"created_at\":\"c\",\"updated_at\":\"u\"}");
  // The value holds JSON text, yet it is written as an escaped string and not embedded as an
  // object; the reader expects a string in return.
  EXPECT_EQ(to_json_text(ConfigRecord{"k1", "ai_models_config", "{\"a\":1}", "c", "u"}),
            "{\"id\":\"k1\",\"key\":\"ai_models_config\",\"value\":\"{\\\"a\\\":1}\",\"created_at\":\"c\","
            "\"updated_at\":\"u\"}");
  EXPECT_EQ(to_json_text(AgentRecord{"ag", "Pisarz", "", "Asystent", true, "c", "u"}),
            "{\"id\":\"ag\",\"name\":\"Pisarz\",\"description\":\"\",\"role\":\"Asystent\",\"enabled\":true,"
            "\"created_at\":\"c\",\"updated_at\":\"u\"}");
  EXPECT_EQ(to_json_text(AgentPromptRecord{"p", "ag", "T", "C", -5, "c", "u"}),
            "{\"id\":\"p\",\"agent_id\":\"ag\",\"title\":\"T\",\"content\":\"C\",\"order_index\":-5,"
            "\"created_at\":\"c\",\"updated_at\":\"u\"}");
  // Attachments end with created_at and have no updated_at, unlike the other records in this test.
  EXPECT_EQ(to_json_text(AttachmentRecord{"att", "mail", "a.pdf", "application/pdf", 12, "/x/a.pdf", "c"}),
            "{\"id\":\"att\",\"mail_id\":\"mail\",\"filename\":\"a.pdf\",\"content_type\":\"application/pdf\","
            "\"size\":12,\"file_path\":\"/x/a.pdf\",\"created_at\":\"c\"}");
}

TEST(RecordWriter, SizesAreWrittenInFull) {
  EncryptedFileRecord f{"encf_1", "a.txt", "text/plain", 0, "c", "u"};
  EXPECT_EQ(to_json_text(f),
            "{\"id\":\"encf_1\",\"file_name\":\"a.txt\",\"mime_type\":\"text/plain\",\"size\":0,"
            "\"created_at\":\"c\",\"updated_at\":\"u\"}");
  // Five billion is above 4294967295, so a size passed through 32 bits anywhere would come out
  // smaller.
  f.size = 5'000'000'000ULL;
  EXPECT_NE(to_json_text(f).find("\"size\":5000000000,"), std::string::npos);
  // The largest 64-bit value is beyond both a signed 64-bit integer and the whole numbers a double
  // holds exactly, so it appears in full only if it stays unsigned throughout.
  f.size = UINT64_MAX;
  EXPECT_NE(to_json_text(f).find("\"size\":18446744073709551615,"), std::string::npos);
}

TEST(RecordWriter, ListsAndOptionalRecords) {
  std::vector<MailboxRecord> none;
  EXPECT_EQ(to_json_text(none), "[]");
  std::vector<ConfigRecord> two{{"1", "a", "x", "c", "u"}, {"2", "b", "y", "c", "u"}};
  // Elements are joined by a bare comma, and each one has the same text as when written alone.
  EXPECT_EQ(to_json_text(two), "[" + to_json_text(two[0]) + "," + to_json_text(two[1]) + "]");
  std::optional<ConfigRecord> absent;
  // An absent record becomes the word null, while an absent list entry does not arise: an empty
  // list is [] above.
  EXPECT_EQ(to_json_text(absent), "null");
  EXPECT_EQ(to_json_text(std::optional<ConfigRecord>(two[0])), to_json_text(two[0]));
}

TEST(RecordWriter, OutputIsValidJsonEvenForBrokenText) {
  MailRecord m;
  // FF and FE cannot occur in UTF-8 and are replaced one by one, while the control byte 0x01 is
  // legal text and survives the escape and the parse unchanged.
  m.subject = "\xFF\xFE broken \x01";
  // The length is given because the text starts with a NUL; without it the string would be empty
  // and the stray 0x80 would not be tested.
  m.content = std::string("\0\x80", 2);
  // With exceptions switched off, a syntax error yields a discarded value, so it shows up as a
  // failed assertion and not as a throw.
  auto parsed = json::parse(to_json_text(m), nullptr, false);
  ASSERT_FALSE(parsed.is_discarded());
  EXPECT_EQ(parsed["subject"], "\xEF\xBF\xBD\xEF\xBF\xBD broken \x01");
}

// ---------------------------------------------------------------------------------------------------
// Reader faults

json valid_mail() {
  // A braced list of pairs that each start with a string becomes a JSON object. nlohmann's default
  // object sorts its keys, so the order written here has no effect on which fault a reader meets
  // first. Both optional fields start as null.
  return {{"id", "m1"},         {"subject", "s"},    {"from_email", "f"},      {"to_email", "t"},
          {"date", "d"},        {"content", "c"},    {"preview", "p"},         {"unread", true},
          {"mailbox_type", "inbox"}, {"account_email", "a@b.c"}, {"original_mailbox", nullptr},
          {"sender_type", nullptr}, {"ai_sensitive", false}, {"created_at", "c"}, {"updated_at", "u"}};
}
json valid_account() {
  // The optional fields auth_method, smtp_server and smtp_port are filled in, so a case that nulls
  // or removes one differs from this base in that field alone.
  return {{"id", "a1"},       {"email", "a@b.c"},  {"password", "pw"},     {"auth_method", "password"},
          {"server", "imap"}, {"port", 993},       {"ssl", true},          {"smtp_server", "smtp"},
          {"smtp_port", 465}, {"smtp_ssl", true},  {"enabled", true},      {"created_at", "c"},
          {"updated_at", "u"}};
}
json valid_mailbox() {
  return {{"id", "mb"}, {"name", "INBOX"}, {"mailbox_type", "inbox"}, {"account_id", "a1"},
          {"enabled", true}, {"created_at", "c"}, {"updated_at", "u"}};
}
json valid_contact() {
  // Phone, notes and default_agent_id are present here, so the null and empty cases change a field
  // that was otherwise accepted.
  return {{"id", "c1"}, {"name", "Anna"}, {"email", "anna@x"}, {"phone", "1"}, {"notes", "n"},
          {"default_agent_id", "ag"}, {"created_at", "c"}, {"updated_at", "u"}};
}
json valid_config() { return {{"id", "k"}, {"key", "kk"}, {"value", "v"}, {"created_at", "c"}, {"updated_at", "u"}}; }
json valid_agent() {
  return {{"id", "ag"}, {"name", "A"}, {"description", "d"}, {"role", "r"}, {"enabled", true},
          {"created_at", "c"}, {"updated_at", "u"}};
}
json valid_prompt() {
  // An order_index of 0 is a plain valid integer; the range cases replace it with values at and
  // just past the 32-bit limits.
  return {{"id", "p"}, {"agent_id", "ag"}, {"title", "t"}, {"content", "c"}, {"order_index", 0},
          {"created_at", "c"}, {"updated_at", "u"}};
}

template <class R>
std::string outcome(const json& value) {
  // Reduces the result to text so that readers of different record types fit one table. The record
  // itself is dropped here; what the fields hold is checked in ValuesAsRead.
  auto r = read_record<R>(value);
  return r ? std::string("ok") : r.error();
}

// Works on its own copy, so calls can be nested. An existing key is overwritten and an unknown one
// is added, which is how the cases with extra keys are made.
json with(json base, const std::string& key, json value) {
  base[key] = std::move(value);
  return base;
}
// Takes its own copy as well. Erasing a key that is not there does nothing, so a misspelt name
// would leave the record complete.
json without(json base, std::initializer_list<const char*> keys) {
  for (auto k : keys) base.erase(k);
  return base;
}

// One row of the fault table. std::function holds any of the seven readers below, since outcome
// gives them all the same signature.
struct ReadCase {
  const char* name;
  std::function<std::string(const json&)> read;
  json input;
  std::string expected;  // "ok" or the fault text
};

// The expected text pins down which fault wins when there are several. For an object that has both
// an unread of 0 and no id, the type error is reported, because absent fields are looked for only
// after the present keys have been read.
class ReaderFaults : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReaderFaults, FirstFault) {
  const auto& c = GetParam();
  EXPECT_EQ(c.read(c.input), c.expected);
}

// Short names for the reader instances, so a table row states which record type it reads without
// repeating the template.
const auto kMail = outcome<MailRecord>;
const auto kAccount = outcome<AccountRecord>;
const auto kMailbox = outcome<MailboxRecord>;
const auto kContact = outcome<ContactRecord>;
const auto kConfig = outcome<ConfigRecord>;
const auto kAgent = outcome<AgentRecord>;
const auto kPrompt = outcome<AgentPromptRecord>;

// Gives the first n of eight elements. Seven match the fields of MailboxRecord in declaration
// order and the eighth is a surplus one, so 6, 7 and 8 are one short, exact and one too many. n
// must not exceed 8, or the iterator would pass the end.
json mailbox_array(std::size_t n) {
  json a = json::array({"mb", "INBOX", "inbox", "a1", true, "c", "u", "extra"});
  a.erase(a.begin() + static_cast<std::ptrdiff_t>(n), a.end());
  return a;
}

// A whole number beyond 32 bits is an invalid value, whereas 2.0 is an invalid type even though
// nothing would be lost. Twenty nines do not fit 64 bits either, so the parser has already turned
// them into the double 1e+20 and the type error results. Arrays are read in place order: the
// five-element mailbox is too short, but the 1 at index 4, where a boolean belongs, is met first
// and named. Optional fields may be missing or null; ai_sensitive may be missing but not null.
INSTANTIATE_TEST_SUITE_P(
    Table, ReaderFaults,
    ::testing::Values(
        // Mail
        ReadCase{"mail_valid", kMail, valid_mail(), "ok"},
        ReadCase{"mail_without_ai_sensitive", kMail, without(valid_mail(), {"ai_sensitive"}), "ok"},
        ReadCase{"mail_ai_sensitive_null", kMail, with(valid_mail(), "ai_sensitive", nullptr),
                 "invalid type: null, expected a boolean"},
        ReadCase{"mail_ai_sensitive_number", kMail, with(valid_mail(), "ai_sensitive", 1),
                 "invalid type: integer `1`, expected a boolean"},
        ReadCase{"mail_unread_string", kMail, with(valid_mail(), "unread", "true"),
                 "invalid type: string \"true\", expected a boolean"},
        ReadCase{"mail_without_created_at", kMail, without(valid_mail(), {"created_at"}),
                 "missing field `created_at`"},
        ReadCase{"mail_without_optionals", kMail, without(valid_mail(), {"original_mailbox", "sender_type"}), "ok"},
        ReadCase{"mail_sender_type_number", kMail, with(valid_mail(), "sender_type", 5),
                 "invalid type: integer `5`, expected a string"},
        // The first missing field in declaration order is the one named.
        ReadCase{"mail_missing_two", kMail, without(valid_mail(), {"updated_at", "subject"}),
                 "missing field `subject`"},
        // Present keys are examined before absent ones.
        ReadCase{"mail_mistyped_and_missing", kMail, with(without(valid_mail(), {"id"}), "unread", 0),
                 "invalid type: integer `0`, expected a boolean"},
        // Contact
        ReadCase{"contact_phone_empty", kContact, with(valid_contact(), "phone", ""), "ok"},
        ReadCase{"contact_phone_null", kContact, with(valid_contact(), "phone", nullptr), "ok"},
        ReadCase{"contact_phone_number", kContact, with(valid_contact(), "phone", 123),
                 "invalid type: integer `123`, expected a string"},
        ReadCase{"contact_notes_array", kContact, with(valid_contact(), "notes", json::array()),
                 "invalid type: sequence, expected a string"},
        // Agent
        ReadCase{"agent_without_description", kAgent, without(valid_agent(), {"description"}),
                 "missing field `description`"},
        ReadCase{"agent_description_null", kAgent, with(valid_agent(), "description", nullptr),
                 "invalid type: null, expected a string"},
        ReadCase{"agent_with_prompt_list", kAgent,
                 with(valid_agent(), "prompts", json::array({valid_prompt(), valid_prompt()})), "ok"},
        ReadCase{"agent_as_string", kAgent, json("x"), "invalid type: string \"x\", expected struct AgentRecord"},
        ReadCase{"agent_as_null", kAgent, json(nullptr), "invalid type: null, expected struct AgentRecord"},
        ReadCase{"agent_as_number", kAgent, json(7), "invalid type: integer `7`, expected struct AgentRecord"},
        ReadCase{"agent_as_bool", kAgent, json(false), "invalid type: boolean `false`, expected struct AgentRecord"},
        // Config
        ReadCase{"config_value_object", kConfig, with(valid_config(), "value", json{{"a", 1}}),
                 "invalid type: map, expected a string"},
        ReadCase{"config_value_json_text", kConfig, with(valid_config(), "value", "{\"a\":1}"), "ok"},
        ReadCase{"config_empty_object", kConfig, json::object(), "missing field `id`"},
        ReadCase{"config_keys_differing_in_case", kConfig,
                 json{{"ID", "k"}, {"Key", "kk"}, {"key", "kk"}, {"value", "v"}, {"created_at", "c"},
                      {"updated_at", "u"}},
                 "missing field `id`"},
        ReadCase{"config_mistyped_before_missing", kConfig, json{{"value", 5}},
                 "invalid type: integer `5`, expected a string"},
        // Prompt: 32-bit integer rule
        ReadCase{"prompt_negative", kPrompt, with(valid_prompt(), "order_index", -5), "ok"},
        ReadCase{"prompt_i32_max", kPrompt, with(valid_prompt(), "order_index", 2147483647), "ok"},
        ReadCase{"prompt_i32_min", kPrompt, with(valid_prompt(), "order_index", -2147483648LL), "ok"},
        ReadCase{"prompt_float", kPrompt, with(valid_prompt(), "order_index", json::parse("2.0")),
                 "invalid type: floating point `2.0`, expected i32"},
        ReadCase{"prompt_exponent", kPrompt, with(valid_prompt(), "order_index", json::parse("2e0")),
                 "invalid type: floating point `2.0`, expected i32"},
        ReadCase{"prompt_three_billion", kPrompt, with(valid_prompt(), "order_index", json::parse("3000000000")),
                 "invalid value: integer `3000000000`, expected i32"},
        ReadCase{"prompt_just_above", kPrompt, with(valid_prompt(), "order_index", json::parse("2147483648")),
                 "invalid value: integer `2147483648`, expected i32"},
        ReadCase{"prompt_just_below", kPrompt, with(valid_prompt(), "order_index", json::parse("-2147483649")),
                 "invalid value: integer `-2147483649`, expected i32"},
        ReadCase{"prompt_beyond_64_bits", kPrompt,
                 with(valid_prompt(), "order_index", json::parse("99999999999999999999")),
                 "invalid type: floating point `1e+20`, expected i32"},
        ReadCase{"prompt_string_number", kPrompt, with(valid_prompt(), "order_index", "5"),
                 "invalid type: string \"5\", expected i32"},
        ReadCase{"prompt_null_index", kPrompt, with(valid_prompt(), "order_index", nullptr),
                 "invalid type: null, expected i32"},
        // Account
        ReadCase{"account_ssl_string", kAccount, with(valid_account(), "ssl", "true"),
                 "invalid type: string \"true\", expected a boolean"},
        ReadCase{"account_ssl_number", kAccount, with(valid_account(), "ssl", 1),
                 "invalid type: integer `1`, expected a boolean"},
        ReadCase{"account_smtp_nulls", kAccount,
                 with(with(valid_account(), "smtp_server", nullptr), "smtp_port", nullptr), "ok"},
        ReadCase{"account_smtp_port_text", kAccount, with(valid_account(), "smtp_port", "465"),
                 "invalid type: string \"465\", expected i32"},
        ReadCase{"account_port_too_big", kAccount, with(valid_account(), "port", 4294967296LL),
                 "invalid value: integer `4294967296`, expected i32"},
        ReadCase{"account_port_null", kAccount, with(valid_account(), "port", nullptr),
                 "invalid type: null, expected i32"},
        // Keys are looked at in byte order: `id` (1) sorts before `name` (2).
        ReadCase{"agent_id_and_name_numbers", kAgent, with(with(valid_agent(), "id", 1), "name", 2),
                 "invalid type: integer `1`, expected a string"},
        ReadCase{"mailbox_account_id_sorts_first", kMailbox, with(with(valid_mailbox(), "id", 1), "account_id", 2),
                 "invalid type: integer `2`, expected a string"},
        ReadCase{"mailbox_extra_keys", kMailbox,
                 with(with(valid_mailbox(), "zzz", json{{"nested", json::array({1, nullptr})}}), "Enabled", "x"),
                 "ok"},
        // Array form
        ReadCase{"mailbox_array_seven", kMailbox, mailbox_array(7), "ok"},
        ReadCase{"mailbox_array_six", kMailbox, mailbox_array(6),
                 "invalid length 6, expected struct MailboxRecord with 7 elements"},
        ReadCase{"mailbox_array_eight", kMailbox, mailbox_array(8),
                 "invalid length 8, expected fewer elements in array"},
        ReadCase{"mailbox_array_empty", kMailbox, json::array(),
                 "invalid length 0, expected struct MailboxRecord with 7 elements"},
        ReadCase{"mailbox_array_bad_element", kMailbox, json::array({"mb", "INBOX", "inbox", "a1", 1}),
                 "invalid type: integer `1`, expected a boolean"},
        ReadCase{"contact_array_with_nulls", kContact,
                 json::array({"c1", "Anna", "a@x", nullptr, nullptr, nullptr, "c", "u"}), "ok"},
        ReadCase{"mail_array_short", kMail, json::array({"m1"}),
                 "invalid length 1, expected struct MailRecord with 15 elements"},
        ReadCase{"account_array_short", kAccount, json::array(),
                 "invalid length 0, expected struct AccountRecord with 13 elements"},
        ReadCase{"config_array_short", kConfig, json::array({"k"}),
                 "invalid length 1, expected struct ConfigRecord with 5 elements"},
        ReadCase{"contact_array_short", kContact, json::array({"c"}),
                 "invalid length 1, expected struct ContactRecord with 8 elements"},
        ReadCase{"agent_array_short", kAgent, json::array({"a"}),
                 "invalid length 1, expected struct AgentRecord with 7 elements"},
        ReadCase{"prompt_array_short", kPrompt, json::array({"p"}),
                 "invalid length 1, expected struct AgentPromptRecord with 7 elements"},
        ReadCase{"mail_as_array_of_objects", kMail, json::array({valid_mail()}),
                 "invalid type: map, expected a string"},
        ReadCase{"mail_as_string", kMail, json("m"), "invalid type: string \"m\", expected struct MailRecord"},
        ReadCase{"account_as_number", kAccount, json(1.5),
                 "invalid type: floating point `1.5`, expected struct AccountRecord"},
        ReadCase{"mailbox_as_null", kMailbox, json(nullptr), "invalid type: null, expected struct MailboxRecord"},
        ReadCase{"contact_as_bool", kContact, json(true),
                 "invalid type: boolean `true`, expected struct ContactRecord"},
        ReadCase{"config_as_string", kConfig, json(""), "invalid type: string \"\", expected struct ConfigRecord"},
        ReadCase{"prompt_as_null", kPrompt, json(nullptr), "invalid type: null, expected struct AgentPromptRecord"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RecordReader, ValuesAsRead) {
  // All three removed keys are ones the reader can do without: the boolean falls back to false and
  // the two texts to empty optionals.
  auto mail = read_record<MailRecord>(without(valid_mail(), {"ai_sensitive", "original_mailbox", "sender_type"}));
  ASSERT_TRUE(mail) << mail.error();
  EXPECT_FALSE(mail->ai_sensitive);
  EXPECT_FALSE(mail->original_mailbox);
  EXPECT_FALSE(mail->sender_type);

  auto contact = read_record<ContactRecord>(with(with(valid_contact(), "phone", ""), "notes", nullptr));
  ASSERT_TRUE(contact) << contact.error();
  // Compared with an optional that holds "", so a reader that turned empty text into an absent
  // value would fail. A null, as in notes, does give an absent one.
  EXPECT_EQ(contact->phone, std::optional<std::string>(""));
  EXPECT_FALSE(contact->notes);

  auto account = read_record<AccountRecord>(
      with(with(without(valid_account(), {"auth_method"}), "smtp_server", nullptr), "smtp_port", nullptr));
  ASSERT_TRUE(account) << account.error();
  // auth_method was removed while the two smtp fields were set to null; both ways lead to an empty
  // optional.
  EXPECT_FALSE(account->auth_method);
  EXPECT_FALSE(account->smtp_server);
  EXPECT_FALSE(account->smtp_port);

  auto config = read_record<ConfigRecord>(with(valid_config(), "value", "{\"a\":1}"));
  ASSERT_TRUE(config) << config.error();
  // The text is handed over as it stands. Nothing parses the JSON inside it, so its spelling and
  // spacing are preserved.
  EXPECT_EQ(config->value, "{\"a\":1}");

  auto prompt = read_record<AgentPromptRecord>(with(valid_prompt(), "order_index", -5));
  ASSERT_TRUE(prompt) << prompt.error();
  // Reading the value back shows that the sign survives; the fault table only shows that a
  // negative number is accepted.
  EXPECT_EQ(prompt->order_index, -5);

  // Texts are taken unchanged, without trimming.
  auto agent = read_record<AgentRecord>(with(with(valid_agent(), "name", "  A b "), "prompts", json::array()));
  ASSERT_TRUE(agent) << agent.error();
  EXPECT_EQ(agent->name, "  A b ");
  // Comparing the whole record shows that the extra prompts key left no trace in it. The
  // parentheses around the braces keep the macro from splitting its arguments at the commas.
  EXPECT_EQ(*agent, (AgentRecord{"ag", "  A b ", "d", "r", true, "c", "u"}));

  auto mailbox = read_record<MailboxRecord>(mailbox_array(7));
  ASSERT_TRUE(mailbox) << mailbox.error();
  // Array elements go to fields by position, so this ties the order of the elements to the
  // declaration order of the struct.
  EXPECT_EQ(*mailbox, (MailboxRecord{"mb", "INBOX", "inbox", "a1", true, "c", "u"}));
}

TEST(RecordReader, DuplicateKeyInTextKeepsTheLaterValue) {
  // The parser settles the duplicate before the reader runs: its object holds one value for each
  // key, and the later one replaces the earlier. read_record therefore sees a single id and has no
  // fault to report.
  auto parsed = json::parse(R"({"id":"first","id":"second","key":"k","value":"v","created_at":"c","updated_at":"u"})");
  auto config = read_record<ConfigRecord>(parsed);
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->id, "second");
}

// ---------------------------------------------------------------------------------------------------
// Round trip: what the writer gives, the reader takes back as an equal record.

template <class R>
void expect_round_trip(const R& record) {
  // Takes a record through text, parser and reader and back to text. A failed assertion leaves
  // this helper only, so the remaining records of the calling test are still tried.
  const std::string text = to_json_text(record);
  auto parsed = json::parse(text, nullptr, false);
  ASSERT_FALSE(parsed.is_discarded()) << text;
  auto back = read_record<R>(parsed);
  ASSERT_TRUE(back) << back.error() << " in " << text;
  EXPECT_EQ(*back, record) << text;
  // Writing the record read back must give the same bytes, so a second trip through storage
  // changes nothing further.
  EXPECT_EQ(to_json_text(*back), text);
}

TEST(RecordRoundTrip, EveryReadableRecord) {
  // Mixes two-byte letters, a four-byte emoji, quotes, a backslash and control bytes. It has to be
  // valid UTF-8: the writer puts U+FFFD in place of bad bytes, and such a text could not come back
  // equal.
  const std::string odd = "zażółć \"gęślą\" \\ / \n\t\x01\x1F\x7F \xF0\x9F\x93\xA7";
  MailRecord m{"id-1", odd, "f", "t", "d", odd, "p", false, "spam", "a@b.c", "inbox", "human", true, "c", "u"};
  expect_round_trip(m);
  // Puts the two optionals in different states, null for original_mailbox and "" for sender_type,
  // and the comparison requires that they stay different. The booleans are flipped so that both
  // values make the trip.
  m.original_mailbox.reset();
  m.sender_type = "";
  m.unread = true;
  m.ai_sensitive = false;
  expect_round_trip(m);

  AccountRecord a{"a", "e", odd, "oauth", "s", 993, false, "smtp", -1, true, false, "c", "u"};
  expect_round_trip(a);
  // All three optionals are cleared together with the lowest port; the next trip takes the highest
  // value in both the plain and the optional integer, which covers the ends of the accepted range.
  a.auth_method.reset();
  a.smtp_server.reset();
  a.smtp_port.reset();
  a.port = INT32_MIN;
  expect_round_trip(a);
  a.port = INT32_MAX;
  a.smtp_port = INT32_MAX;
  expect_round_trip(a);

  expect_round_trip(MailboxRecord{"m", odd, "inbox", "a", false, "c", "u"});
  // The two contacts complement each other: phone is "" here and absent in the next, notes the
  // reverse with odd text, and the second also has empty timestamps, which are required but may
  // hold nothing.
  expect_round_trip(ContactRecord{"c", odd, "e", "", std::nullopt, "agent", "c", "u"});
  expect_round_trip(ContactRecord{"c", "n", "e", std::nullopt, odd, std::nullopt, "", ""});
  // The value is JSON text inside a string, so its quotes are escaped once on writing and must be
  // undone exactly once on reading.
  expect_round_trip(ConfigRecord{"k", "ai_models_config", "{\"models\":[]}", "c", "u"});
  expect_round_trip(AgentRecord{"ag", "A", odd, "Asystent", false, "c", "u"});
  expect_round_trip(AgentPromptRecord{"p", "ag", "t", odd, INT32_MIN, "c", "u"});
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

// The column lists that the mail queries are built from, as they were written out by hand before.
TEST(RecordFields, ColumnListsFollowTheFieldTable) {
  // The list is spelled out in full because a changed, moved or added field alters the queries
  // built from it; such a change has to be made here knowingly.
  EXPECT_EQ(fields::column_list<MailRecord>(),
            "id, subject, from_email, to_email, date, content, preview, unread, mailbox_type, account_email, "
            "original_mailbox, sender_type, ai_sensitive, created_at, updated_at");
  // The prefix is put before each column and not just the first, as a query with a table alias
  // needs.
  EXPECT_EQ(fields::column_list<MailRecord>("m."),
            "m.id, m.subject, m.from_email, m.to_email, m.date, m.content, m.preview, m.unread, m.mailbox_type, "
            "m.account_email, m.original_mailbox, m.sender_type, m.ai_sensitive, m.created_at, m.updated_at");
  // The named column is swapped for the given SQL expression in its own place: content is sixth of
  // fifteen, and the empty literal stands sixth too. The count and the positions of the other
  // columns stay the same, so a row can still be read in the usual order.
  EXPECT_EQ(fields::column_list<MailRecord>("", "content", "''"),
            "id, subject, from_email, to_email, date, '', preview, unread, mailbox_type, account_email, "
            "original_mailbox, sender_type, ai_sensitive, created_at, updated_at");
  EXPECT_EQ(fields::column_list<AttachmentRecord>(), "id, mail_id, filename, content_type, size, file_path, created_at");
}

}  // namespace
}  // namespace velmora
