/*
 * Checks how bytes from an IMAP server become typed data, without any connection. The steps build
 * on each other: the framer finds where one response ends in a growing buffer, parse_response()
 * turns exactly one whole response into a general form, and typed views such as fetch_data(),
 * list_entry() and search_uids() read that form. Errors are split the same way: broken syntax
 * fails in the parser, while wrong values in sound syntax fail in the view. A view that is given
 * another kind of response returns an empty optional, not an error.
 */
#include "connect/imap_response.h"

#include <gtest/gtest.h>

#include "connect/imap_limits.h"

namespace velmora::imap {
namespace {

// The header literal is 21 bytes: 12 for the Subject line, 7 for the To line and 2 for the blank
// line. The 9 bytes of the body, "x)", "{1}" and their line ends, look like a closing bracket and
// a new literal, so a reader that looks inside a literal instead of counting its bytes goes wrong
// here.
const std::string kFetch =
    "* 12 FETCH (UID 345 FLAGS (\\Seen $Junk) BODY[HEADER] {21}\r\nSubject: a\r\nTo: b\r\n\r\n"
    " BODY[] {9}\r\nx)\r\n{1}\r\n)\r\n";

TEST(ImapFramer, FindsTheEndAcrossLiteralsAndChunks) {
  std::string two = kFetch + "V0001 OK done\r\n";
  ResponseFramer framer;
  // Fed one byte at a time, it needs the whole first response, literals included.
  for (std::size_t n = 0; n < kFetch.size(); ++n) {
    // The framer is given the whole buffer from its start on every call, not just the new bytes.
    // Zero means that more data is needed; an error would mean that waiting is pointless.
    auto len = framer.advance(std::string_view(two).substr(0, n));
    ASSERT_TRUE(len) << n;
    ASSERT_EQ(*len, 0u) << n;
  }
  auto len = framer.advance(two);
  ASSERT_TRUE(len);
  // The second response is already in the buffer, but the length covers the first one alone.
  EXPECT_EQ(*len, kFetch.size());
  // The next call starts at a new response, so the progress kept from the first one has to be
  // cleared.
  framer.reset();
  auto rest = framer.advance(std::string_view(two).substr(kFetch.size()));
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, std::string("V0001 OK done\r\n").size());
}

TEST(ImapFramer, RefusesWhatBreaksALimitBeforeItArrives) {
  struct Case {
    const char* name;
    std::string data;
    const char* error;
  };
  // None of these holds a complete response; the refusal has to come from what is there. The 30
  // digits do not fit in 64 bits, so the number must not wrap round to a small size. The long line
  // has no line end at all, and waiting for one would let the buffer grow.
  const Case cases[] = {
      {"literal size", "* 1 FETCH (BODY[] {" + std::to_string(kMaxLiteralSize + 1) + "}\r\n", "literal too large"},
      {"literal digits", "* 1 FETCH (BODY[] {123456789012345678901234567890}\r\n", "literal too large"},
      {"line length", "* OK " + std::string(kMaxLineLength + 1, 'a'), "response line too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResponseFramer framer;
    auto len = framer.advance(c.data);
    ASSERT_FALSE(len);
    EXPECT_EQ(len.error(), c.error);
  }
  std::string many;
  // The "<=" makes one literal more than the limit. Each has zero length, so the next announcement
  // follows directly.
  for (std::size_t i = 0; i <= kMaxLiteralsPerResponse; ++i) many += "{0}\r\n";
  ResponseFramer framer;
  auto len = framer.advance("* LIST () NIL " + many);
  ASSERT_FALSE(len);
  EXPECT_EQ(len.error(), "too many literals in one response");
}

TEST(ImapParser, ReadsStatusResponses) {
  auto tagged = parse_response("V0007 NO [AUTHENTICATIONFAILED] Authentication failed.\r\n");
  ASSERT_TRUE(tagged) << tagged.error();
  EXPECT_EQ(tagged->kind, ResponseKind::tagged);
  EXPECT_EQ(tagged->tag, "V0007");
  EXPECT_EQ(tagged->status, Status::no);
  EXPECT_EQ(tagged->code, "AUTHENTICATIONFAILED");
  EXPECT_EQ(tagged->text, "Authentication failed.");
  // Puts status, code and text together again but leaves out the tag.
  EXPECT_EQ(status_text(*tagged), "NO [AUTHENTICATIONFAILED] Authentication failed.");

  auto greeting = parse_response("* OK [CAPABILITY IMAP4rev1 IDLE literal+] Dovecot ready.\r\n");
  ASSERT_TRUE(greeting);
  auto caps = capabilities(*greeting);
  ASSERT_TRUE(caps);
  // Names are turned to upper case and keep the server's order. Here they come from the code of a
  // greeting, not from a CAPABILITY response.
  EXPECT_EQ(*caps, (std::vector<std::string>{"IMAP4REV1", "IDLE", "LITERAL+"}));

  auto uidnext = parse_response("* OK [UIDNEXT 4294967295] Predicted next UID\r\n");
  ASSERT_TRUE(uidnext);
  EXPECT_EQ(code_number(*uidnext, "UIDNEXT"), 4294967295u);
  EXPECT_EQ(code_number(*uidnext, "UIDVALIDITY"), std::nullopt);
  // One more than 32 bits can hold. The response itself still parses; only the reading of the
  // number gives nothing.
  auto too_big = parse_response("* OK [UIDNEXT 4294967296] x\r\n");
  ASSERT_TRUE(too_big);
  EXPECT_EQ(code_number(*too_big, "UIDNEXT"), std::nullopt);

  // A status with no text after it is accepted.
  auto bare = parse_response("V1 OK\r\n");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->status, Status::ok);
  auto bye = parse_response("* BYE Logging out\r\n");
  ASSERT_TRUE(bye);
  EXPECT_EQ(bye->status, Status::bye);
  auto cont = parse_response("+ idling\r\n");
  ASSERT_TRUE(cont);
  EXPECT_EQ(cont->kind, ResponseKind::continuation);
  EXPECT_EQ(cont->text, "idling");
}

TEST(ImapParser, ReadsFetchWithLiteralsAndSections) {
  auto r = parse_response(kFetch);
  ASSERT_TRUE(r) << r.error();
  auto f = fetch_data(*r);
  ASSERT_TRUE(f) << f.error();
  // Two layers: the result tells whether the data was sound, the optional inside it whether the
  // response was a FETCH at all.
  ASSERT_TRUE(*f);
  EXPECT_EQ((*f)->sequence, 12u);
  EXPECT_EQ((*f)->uid, 345u);
  EXPECT_EQ((*f)->flags, (std::vector<std::string>{"\\Seen", "$Junk"}));
  EXPECT_EQ((*f)->header, "Subject: a\r\nTo: b\r\n\r\n");
  EXPECT_EQ((*f)->body, "x)\r\n{1}\r\n");
  EXPECT_FALSE((*f)->text);

  // Items we did not ask for are passed over, a section with fields in brackets included.
  auto other = parse_response(
      "* 3 FETCH (RFC822.SIZE 44 INTERNALDATE \"17-Jul-1996 02:44:25 -0700\" BODY[HEADER.FIELDS (FROM TO)] {2}\r\n"
      "\r\n UID 9 RFC822 \"quoted \\\"body\\\"\" RFC822.TEXT NIL)\r\n");
  ASSERT_TRUE(other) << other.error();
  auto g = fetch_data(*other);
  ASSERT_TRUE(g && *g) << (g ? "" : g.error());
  EXPECT_EQ((*g)->uid, 9u);
  // RFC822 fills the same field as BODY[], and a quoted string is stored without its escapes.
  EXPECT_EQ((*g)->body, "quoted \"body\"");
  EXPECT_FALSE((*g)->text);
  // An answer without FLAGS leaves the field unset, which differs from an empty list of flags.
  EXPECT_FALSE((*g)->flags);

  // Flags are names without regard to case; an answer without FLAGS holds none.
  EXPECT_TRUE(has_flag(**f, "\\seen"));
  EXPECT_TRUE(has_flag(**f, "$JUNK"));
  // The whole name has to match; a shared beginning is not enough.
  EXPECT_FALSE(has_flag(**f, "\\Seen2"));
  EXPECT_FALSE(has_flag(**f, "\\Flagged"));
  EXPECT_FALSE(has_flag(**g, "\\Seen"));
}

// A response no longer needed hands its sections over: what is read is the same as through a copy.
TEST(ImapParser, FetchTakenFromAResponseReadsTheSame) {
  // The second input adds what the first lacks: a line end inside a 5-byte literal, a NIL section
  // and an empty flag list.
  for (std::string_view raw : {std::string_view(kFetch),
                               std::string_view("* 3 FETCH (UID 9 BODY[] {5}\r\nab\r\nc RFC822.TEXT NIL FLAGS ())\r\n")}) {
    SCOPED_TRACE(raw);
    auto r = parse_response(raw);
    ASSERT_TRUE(r) << r.error();
    // The copy has to come first, because the next line moves the contents out of the response.
    auto copied = fetch_data(*r);
    auto taken = fetch_data(std::move(*r));
    ASSERT_TRUE(copied && *copied && taken && *taken);
    EXPECT_EQ((*taken)->sequence, (*copied)->sequence);
    EXPECT_EQ((*taken)->uid, (*copied)->uid);
    EXPECT_EQ((*taken)->flags, (*copied)->flags);
    EXPECT_EQ((*taken)->header, (*copied)->header);
    EXPECT_EQ((*taken)->body, (*copied)->body);
    EXPECT_EQ((*taken)->text, (*copied)->text);
  }
}

TEST(ImapParser, TypedViewsRefuseMalformedData) {
  // Each line is sound syntax, which the ASSERT_TRUE on parse_response() confirms, so the refusal
  // belongs to fetch_data(). 4294967296 is the first value too large for a 32-bit UID.
  const char* bad_fetch[] = {
      "* 1 FETCH (UID)\r\n",
      "* 1 FETCH (UID 0)\r\n",
      "* 1 FETCH (UID 4294967296)\r\n",
      "* 1 FETCH (UID abc)\r\n",
      "* 1 FETCH (FLAGS \\Seen)\r\n",
      "* 1 FETCH (FLAGS (\"quoted\"))\r\n",
      "* 1 FETCH (BODY[] (list))\r\n",
      "* 1 FETCH UID 5\r\n",
      "* 1 FETCH (UID 5) extra\r\n",
  };
  for (const char* raw : bad_fetch) {
    SCOPED_TRACE(raw);
    auto r = parse_response(raw);
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(fetch_data(*r));
  }
  // In turn: the name is missing, the flags are not a list, the delimiter has two characters, the
  // name is a list.
  const char* bad_list[] = {
      "* LIST () \".\"\r\n",
      "* LIST \\Noselect \".\" INBOX\r\n",
      "* LIST () \"..\" INBOX\r\n",
      "* LIST () \".\" (INBOX)\r\n",
  };
  for (const char* raw : bad_list) {
    SCOPED_TRACE(raw);
    auto r = parse_response(raw);
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(list_entry(*r));
  }
  // A single bad number refuses the whole answer; the valid 1 before it is not returned as a
  // partial result.
  for (const char* raw : {"* SEARCH 1 0\r\n", "* SEARCH 1 x\r\n", "* SEARCH 4294967296\r\n"}) {
    SCOPED_TRACE(raw);
    auto r = parse_response(raw);
    ASSERT_TRUE(r);
    EXPECT_FALSE(search_uids(*r));
  }
}

TEST(ImapParser, ReadsListAndSearch) {
  struct Case {
    std::string raw;
    std::string name;
    std::optional<char> delimiter;
    std::vector<std::string> flags;
  };
  // The literal of 8 bytes holds a line end, a bracket and a lone quote, all of which belong to
  // the name. A NIL delimiter becomes nullopt, and a name made of digits stays text.
  const Case cases[] = {
      {"* LIST (\\HasNoChildren) \".\" INBOX.Sent\r\n", "INBOX.Sent", '.', {"\\HasNoChildren"}},
      {"* LIST (\\Noselect \\HasChildren) \"/\" \"Folder \\\"x\\\"\"\r\n", "Folder \"x\"", '/',
       {"\\Noselect", "\\HasChildren"}},
      {"* LIST () NIL {8}\r\nA\r\nB) \"C\r\n", "A\r\nB) \"C", std::nullopt, {}},
      {"* LIST () \".\" 2024\r\n", "2024", '.', {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto r = parse_response(c.raw);
    ASSERT_TRUE(r) << r.error();
    auto e = list_entry(*r);
    ASSERT_TRUE(e && *e) << (e ? "" : e.error());
    EXPECT_EQ((*e)->name, c.name);
    EXPECT_EQ((*e)->delimiter, c.delimiter);
    EXPECT_EQ((*e)->flags, c.flags);
  }
  auto s = parse_response("* SEARCH 3 5 4294967295\r\n");
  ASSERT_TRUE(s);
  EXPECT_EQ(**search_uids(*s), (std::vector<std::uint32_t>{3, 5, 4294967295u}));
  auto empty = parse_response("* SEARCH\r\n");
  ASSERT_TRUE(empty);
  // A search that found nothing is a present but empty list, unlike the empty optional for a
  // response that is no SEARCH.
  EXPECT_TRUE((*search_uids(*empty))->empty());
  auto other = parse_response("* 3 EXISTS\r\n");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->number, 3u);
  EXPECT_EQ(other->name, "EXISTS");
  EXPECT_FALSE(*search_uids(*other));
  EXPECT_FALSE(*list_entry(*other));
  EXPECT_FALSE(*fetch_data(*other));
}

TEST(ImapParser, RefusesMalformedResponses) {
  // The NUL case passes its length, 18, because a string built from a plain literal would end at
  // the NUL. In the nesting case the FETCH bracket adds one to the opening ones, so the brackets
  // balance and depth is the only thing wrong. "trailing" shows that nothing may follow the one
  // response.
  const std::string cases[] = {
      "",
      "\r\n",
      "*\r\n",
      "* \r\n",
      "V1\r\n",
      "V1 MAYBE text\r\n",
      "* OK [UIDNEXT 5 text\r\n",
      "* OK []\r\n",
      "* LIST (\\Seen \".\" x\r\n",
      "* LIST () \"unterminated\r\n",
      "* 1 FETCH (BODY[HEADER {5}\r\n",
      "* 1 FETCH (BODY[] {5}\r\nabc",
      "* 1 FETCH (BODY[] {5x}\r\nabcde)\r\n",
      "* SEARCH 1\r\ntrailing",
      "* OK no line end",
      "* 99999999999 EXISTS\r\n",
      "* 1 FETCH (" + std::string(kMaxNestingDepth + 1, '(') + std::string(kMaxNestingDepth + 2, ')') + "\r\n",
      std::string("* CAPABILITY A\0B\r\n", 18),
      "* LIST () \".\" \"bad\\\r\n",
  };
  for (const auto& raw : cases) {
    SCOPED_TRACE(raw);
    EXPECT_FALSE(parse_response(raw));
  }
  // Exactly at the nesting limit is fine.
  std::string deep = "* X " + std::string(kMaxNestingDepth, '(') + std::string(kMaxNestingDepth, ')') + "\r\n";
  // The brackets sit directly in the response, without an outer list that would add a level.
  EXPECT_TRUE(parse_response(deep));
}

TEST(ImapParser, EveryPrefixOfAResponseIsAnAnswerNotACrash) {
  // Stops one byte short of the full text, so even a response that lacks just its last line feed
  // must be refused.
  for (std::size_t n = 0; n < kFetch.size(); ++n) {
    auto r = parse_response(std::string_view(kFetch).substr(0, n));
    EXPECT_FALSE(r) << n;
  }
  EXPECT_TRUE(parse_response(kFetch));
}

}  // namespace
}  // namespace velmora::imap
