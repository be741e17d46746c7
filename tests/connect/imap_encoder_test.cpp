/*
 * Pins down how outside values become IMAP command text, and which values are refused instead. A
 * string is first sorted into quoted or literal form, and a command builds its parts from that
 * choice; UIDs, flags and fetch items have checks of their own before they are joined into sets
 * and lists. Refusals come back as results without a value, so no test expects an exception. The
 * tests share no state and open no connection.
 */
#include "connect/imap_encoder.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace velmora::imap {
namespace {

TEST(ImapStringEncoder, ChoosesQuotedOrLiteralAndRefusesLineBreaks) {
  // A quote or backslash is escaped and stays in a quoted string, while a byte outside ASCII moves
  // the value to a literal. CR, LF and NUL are refused outright, not passed on as a literal. In
  // the refused rows `form` and `quoted` are fillers that are not looked at.
  struct Case {
    std::string value;
    bool ok;
    StringForm form;
    std::string quoted;
  };
  const Case cases[] = {
      {"INBOX", true, StringForm::quoted, "\"INBOX\""},
      {"", true, StringForm::quoted, "\"\""},
      {"a b", true, StringForm::quoted, "\"a b\""},
      {"pa\"ss", true, StringForm::quoted, "\"pa\\\"ss\""},
      {"back\\slash", true, StringForm::quoted, "\"back\\\\slash\""},
      {"Wys\xc5\x82" "ane", true, StringForm::literal, ""},
      {"evil\r\nA1 DELETE INBOX", false, StringForm::quoted, ""},
      {"line\nfeed", false, StringForm::quoted, ""},
      {"carriage\rreturn", false, StringForm::quoted, ""},
      {std::string("nul\0byte", 8), false, StringForm::quoted, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto form = string_form(c.value, "folder name");
    ASSERT_EQ(form.has_value(), c.ok);
    if (!c.ok) {
      // The label passed in names the field in the error, so the caller knows which value was
      // refused.
      EXPECT_EQ(form.error(), "folder name contains CR, LF or NUL");
      continue;
    }
    EXPECT_EQ(*form, c.form);
    if (c.form == StringForm::quoted) {
      EXPECT_EQ(quote(c.value), c.quoted);
    }
  }
}

TEST(ImapStringEncoder, RefusalNeverCarriesTheValue) {
  // The retrying connector prints such errors to its log, so a password quoted in one would be
  // written there.
  auto form = string_form("hunter2\r\n", "password");
  ASSERT_FALSE(form);
  EXPECT_EQ(form.error().find("hunter2"), std::string::npos);
}

TEST(ImapCommand, StringsBecomeQuotedOrLiteralParts) {
  Command c("LOGIN");
  ASSERT_TRUE(c.add_string("user@example.test", "user name"));
  // "p\xc3\xa4ss" has four letters but five bytes, and the literal's {5} counts bytes.
  ASSERT_TRUE(c.add_string("p\xc3\xa4ss", "password"));
  c.add_raw("TRAILER");
  // The literal is a part of its own because the client has to wait for the server's go-ahead
  // after {5} before sending it. What follows starts a new part, with the separating space at its
  // front.
  ASSERT_EQ(c.parts().size(), 3u);
  EXPECT_EQ(c.parts()[0].text, "LOGIN \"user@example.test\" {5}");
  EXPECT_FALSE(c.parts()[0].literal);
  EXPECT_EQ(c.parts()[1].text, "p\xc3\xa4ss");
  EXPECT_TRUE(c.parts()[1].literal);
  EXPECT_EQ(c.parts()[2].text, " TRAILER");
  EXPECT_EQ(c.verb(), "LOGIN");

  Command bad("SELECT");
  EXPECT_FALSE(bad.add_string("INBOX\r\nX LOGOUT", "folder name"));
}

// The whole text must be digits with a value from 1 to 4294967295; leading zeros do no harm. Sets
// such as "1:*" are refused, so a single UID cannot widen into many messages.
TEST(ImapUid, ParsesOnlyDecimalNumbersInRange) {
  struct Case {
    std::string text;
    std::optional<std::uint32_t> uid;
  };
  const Case cases[] = {
      {"1", 1u},
      {"42", 42u},
      {"4294967295", 4294967295u},
      {"0000000007", 7u},
      {"0", std::nullopt},
      {"4294967296", std::nullopt},
      {"99999999999", std::nullopt},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"+5", std::nullopt},
      {"5 ", std::nullopt},
      {"1:*", std::nullopt},
      {"1,2", std::nullopt},
      {"12a", std::nullopt},
      {"5\r\nA DELETE INBOX", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto uid = parse_uid(c.text);
    ASSERT_EQ(uid.has_value(), c.uid.has_value());
    if (c.uid) {
      EXPECT_EQ(*uid, *c.uid);
    }
  }
}

// UIDs stay as given, neither sorted nor folded into a range. One zero refuses the whole set, and
// so does an empty list. A range without an end runs to "*", and one with equal ends shrinks to a
// single number.
TEST(ImapUidSet, KeepsOrderAndRefusesZero) {
  std::vector<std::uint32_t> uids = {120, 119, 118};
  auto set = UidSet::of(uids);
  ASSERT_TRUE(set);
  EXPECT_EQ(set->text(), "120,119,118");
  EXPECT_FALSE(UidSet::of(std::vector<std::uint32_t>{}));
  EXPECT_FALSE(UidSet::of(std::vector<std::uint32_t>{3, 0}));
  EXPECT_EQ(UidSet::range(5, std::nullopt)->text(), "5:*");
  EXPECT_EQ(UidSet::range(4294967295u, 4294967295u)->text(), "4294967295");
  EXPECT_EQ(UidSet::range(3, 9)->text(), "3:9");
  EXPECT_FALSE(UidSet::range(0, std::nullopt));
  EXPECT_EQ(SearchCriteria::uids(*UidSet::range(7, std::nullopt)).text(), "UID 7:*");
}

// A header search carries its outside text as a quoted string, or is refused before anything is sent.
TEST(ImapSearchCriteria, HeaderValueGoesQuotedOrIsRefused) {
  // Non-ASCII text, which a command would send as a literal, is refused here, as the criteria are
  // one piece of text.
  struct Case {
    std::string value;
    std::optional<std::string> text;
  };
  const std::vector<Case> cases = {
      {"<1765781375@mail.example.test>", "HEADER Message-ID \"<1765781375@mail.example.test>\""},
      {"<a\"b\\c@x>", "HEADER Message-ID \"<a\\\"b\\\\c@x>\""},
      {"", "HEADER Message-ID \"\""},
      {"<a@x>\r\nA1 DELETE INBOX", std::nullopt},
      {std::string("<a\0b@x>", 7), std::nullopt},
      {"<żółw@x>", std::nullopt},
  };
  for (const Case& c : cases) {
    auto criteria = SearchCriteria::header("Message-ID", c.value);
    ASSERT_EQ(criteria.has_value(), c.text.has_value()) << c.value;
    if (criteria) {
      EXPECT_EQ(criteria->text(), *c.text);
    } else {
      // The empty value would be found in any text, but its row is accepted and does not get here.
      EXPECT_EQ(criteria.error().find(c.value), std::string::npos);
    }
  }
}

// The items are bits in a mask, so their order in the text is the encoder's, not the caller's. An
// empty mask and a bit that stands for no item are both refused.
TEST(ImapFetchItems, OneItemBareSeveralInParentheses) {
  EXPECT_EQ(*fetch_items_text(kFetchRfc822), "RFC822");
  EXPECT_EQ(*fetch_items_text(kFetchBodyPeek), "BODY.PEEK[]");
  EXPECT_EQ(*fetch_items_text(kFetchUid | kFetchFlags | kFetchHeaderPeek), "(UID FLAGS BODY.PEEK[HEADER])");
  EXPECT_EQ(*fetch_items_text(kFetchUid | kFetchFlags), "(UID FLAGS)");
  EXPECT_FALSE(fetch_items_text(0));
  EXPECT_FALSE(fetch_items_text(1u << 20));
}

TEST(ImapFlags, OnlyFlagAtomsPass) {
  for (const char* ok : {"\\Seen", "\\Deleted", "$Junk", "NonJunk"}) {
    SCOPED_TRACE(ok);
    EXPECT_TRUE(check_flag(ok));
  }
  // One leading backslash is allowed, and only with a name after it; spaces, parentheses, quotes,
  // braces and wildcards would change how the command is read.
  for (const char* bad : {"", "\\", "\\*x", "two words", "(x", "x)", "a\"b", "a\r\nb", "wild*", "\\\\Seen", "{5}"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(check_flag(bad));
  }
  std::vector<std::string> flags = {"\\Seen", "\\Deleted"};
  EXPECT_EQ(*flag_list_text(flags), "(\\Seen \\Deleted)");
  // Unlike a UID set, a flag list may be empty.
  EXPECT_EQ(*flag_list_text({}), "()");
  // One bad flag refuses the whole list; it is not left out quietly.
  std::vector<std::string> bad = {"\\Seen", "x y"};
  EXPECT_FALSE(flag_list_text(bad));
}

}  // namespace
}  // namespace velmora::imap
