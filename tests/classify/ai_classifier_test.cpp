// The AI classifier against a fake provider on loopback: the exact requests of both providers, the
// settings it is built from, the excerpt, the prompts, reading answers, failures and time limits.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>

#include "classify/support/ai_fixture.h"
#include "classify/ai_classifier.h"
#include "mail/classification.h"
#include "peers/test_pki.h"

namespace velmora::testing {
namespace {

using peers::FakeAnswer;
using peers::ollama_answer;
using peers::openai_answer;

// The system message expected from both providers. The request tests compare whole JSON bodies
// against it, so a change to the classifier's wording has to be repeated here to the letter.
const char* kSystem =
    "Jesteś ekspertem od analizy emaili. Twoje zadanie to klasyfikacja emaili jako pochodzące od człowieka lub "
    "zautomatyzowane. Odpowiadaj zwięźle.";

// Shared by the one-mail prompt and the group prompt. It ends without a line break, because the
// two prompts put different text after it and add their own blank line.
const char* kRules =
    "Zasady:\n"
    "- \"human\": konwersacyjna wiadomość pisana ręcznie (pytanie/prośba, naturalny język, zwroty grzecznościowe), "
    "nawet jeśli adres nadawcy jest firmowy.\n"
    "- \"automated\": szablon systemowy, newsletter, alert, faktura, reset hasła, marketing, brak intencji rozmowy.\n"
    "- Jeśli są wątpliwości, wybierz \"human\" dla wiadomości konwersacyjnych.";

// Rebuilds the single-mail prompt independently of the classifier. Preview and hint are separate
// arguments because they can differ for the same mail: the preview keeps its line breaks, while
// the hint has them replaced by blanks.
std::string one_mail_prompt(const std::string& from, const std::string& subject, const std::string& preview,
                            const std::string& hint) {
  return std::string(
             "Przeanalizuj poniższy email i określ czy został wysłany przez CZŁOWIEKA czy jest to wiadomość "
             "ZAUTOMATYZOWANA (newsletter, powiadomienie systemowe, autoresponder, marketing, transakcyjny bot, "
             "itp.).\n\n") +
         kRules + "\n\nOd: " + from + "\nTemat: " + subject + "\nPodgląd treści: " + preview +
         "\nFragment treści: " + hint + "\n\nOdpowiedz TYLKO jednym słowem: \"human\" lub \"automated\".";
}

// The ids named in a group prompt, in order, with their item numbers.
std::vector<std::pair<int, std::string>> items_of(const std::string& prompt) {
  std::vector<std::pair<int, std::string>> out;
  const std::string marker = ". ID: ";
  // Searches for the marker and then looks back to the start of its line. In "\n2. ID: id-2\n" the
  // match is at the full stop, the line break before it is `start`, and the text between them is
  // "2".
  for (std::size_t at = prompt.find(marker); at != std::string::npos; at = prompt.find(marker, at + 1)) {
    std::size_t start = prompt.rfind('\n', at);
    if (start == std::string::npos) continue;
    const std::string number = prompt.substr(start + 1, at - start - 1);
    // Only digits may stand between the line start and the marker, so a subject or preview that
    // happens to contain ". ID: " is not taken for an item. The check also keeps std::stoi from
    // throwing on text that is not a number.
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::size_t id_start = at + marker.size();
    // The id runs to the end of its line. If no line break follows, the length becomes a huge
    // number and substr cuts it down to the rest of the prompt.
    out.emplace_back(std::stoi(number), prompt.substr(id_start, prompt.find('\n', id_start) - id_start));
  }
  return out;
}

// Message 0 is the system text and message 1 the user text, for both providers.
std::string user_prompt(const peers::RecordedRequest& r) { return r.json()["messages"][1]["content"]; }

// Answers every group request with a verdict for each of its ids: "automated" for ids ending in an
// even digit, "human" otherwise.
FakeAnswer echo_batch(const peers::RecordedRequest& r, bool ollama) {
  // The parity comes from the last character alone: "mail-4" gives 4 and so "automated", "mail-13"
  // gives 3 and so "human". Ids used with this handler therefore have to end in a digit.
  nlohmann::json verdicts = nlohmann::json::array();
  for (const auto& [n, id] : items_of(user_prompt(r)))
    verdicts.push_back({{"id", id}, {"type", (id.back() - '0') % 2 == 0 ? "automated" : "human"}});
  // The array is wrapped in prose and a code fence, so the group tests also depend on the
  // classifier finding the JSON inside other text.
  std::string text = "Oto wynik:\n```json\n" + verdicts.dump(2) + "\n```";
  return ollama ? ollama_answer(text) : openai_answer(text);
}

// Base for the tests that need a provider. The two helpers return a new classifier on each call,
// aimed at the fake server under the path its provider uses; the answer has to be pushed, or a
// handler set, before the classifier is run.
class ClassifierTest : public AiTest {
 protected:
  AIMailClassifier openai(const std::string& model = "gpt-4o-mini") {
    return AIMailClassifier::new_with_provider("openai", "sk-test-key", model,
                                               server_->url("/v1/chat/completions"));
  }
  AIMailClassifier ollama(const std::string& model = "llama3.2") {
    return AIMailClassifier::new_with_provider("ollama", "", model, server_->url("/api/chat"));
  }
};

TEST_F(ClassifierTest, OpenAIRequestCarriesTheKeyTheTwoMessagesAndTheTokenLimit) {
  // The capital and the full stop are deliberate: the verdict below has to come out as plain
  // "human".
  server_->push(openai_answer("Human."));
  auto mail = make_mail("m1", "Spotkanie jutro?", "Anna <anna@example.com>", "Cześć,\r\nczy pasuje 10:00?");
  auto verdict = openai().classify(mail);
  ASSERT_TRUE(verdict) << verdict.error();
  EXPECT_EQ(*verdict, std::optional<std::string>("human"));

  auto reqs = server_->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/v1/chat/completions");
  EXPECT_EQ(reqs[0].header("Authorization"), std::optional<std::string>("Bearer sk-test-key"));
  EXPECT_EQ(reqs[0].header("Content-Type"), std::optional<std::string>("application/json"));
  // With an Expect header a client may hold the body back until the server sends an interim
  // answer, so the request has to go without one.
  EXPECT_FALSE(reqs[0].header("Expect"));
  // Preview as stored (line breaks kept); the excerpt from the preview with line breaks made blanks.
  const std::string prompt =
      one_mail_prompt("Anna <anna@example.com>", "Spotkanie jutro?", "Cześć,\r\nczy pasuje 10:00?",
                      "Cześć,  czy pasuje 10:00?");
  // Parsed JSON is compared, not text: the order of the keys does not matter, but a missing,
  // additional or differently typed field fails the test.
  const nlohmann::json expected = {
      {"model", "gpt-4o-mini"},
      {"messages", {{{"role", "system"}, {"content", kSystem}}, {{"role", "user"}, {"content", prompt}}}},
      {"max_tokens", 500},
      {"temperature", 0.1},
  };
  EXPECT_EQ(reqs[0].json(), expected) << reqs[0].body;
}

// The model name alone decides which fields are sent. The names beginning with o1, o3, o4 or gpt-5
// get the completion limit, and a bare "o1" counts as well, while "gpt-o1" does not because its
// "o1" is not at the front.
TEST_F(ClassifierTest, ReasoningModelsGetCompletionTokensAndNoTemperature) {
  struct Case {
    const char* model;
    bool completion_tokens;
  } cases[] = {{"gpt-5-mini", true}, {"o1-preview", true}, {"o3-mini", true}, {"o4-mini", true},
               {"o1", true},         {"gpt-4o-mini", false}, {"gpt-4.1", false}, {"gpt-o1", false}};
  for (const auto& c : cases) {
    server_->push(openai_answer("automated"));
    ASSERT_TRUE(openai(c.model).classify(make_mail("m", "s")));
    // The server keeps the requests of all earlier cases, so the last one is the one this case has
    // just made.
    auto body = server_->requests().back().json();
    EXPECT_EQ(body["model"], c.model);
    // Both branches also check that the other group's field is absent, since sending both limits
    // would pass a test that looked only for the expected one.
    if (c.completion_tokens) {
      EXPECT_EQ(body["max_completion_tokens"], 500) << c.model;
      EXPECT_FALSE(body.contains("max_tokens")) << c.model;
      EXPECT_FALSE(body.contains("temperature")) << c.model;
    } else {
      EXPECT_EQ(body["max_tokens"], 500) << c.model;
      EXPECT_EQ(body["temperature"], 0.1) << c.model;
      EXPECT_FALSE(body.contains("max_completion_tokens")) << c.model;
    }
  }
}

TEST_F(ClassifierTest, OllamaRequestHasNoKeyNoTokenLimitAndStreamOff) {
  // "AUTOMAT" is neither lower case nor the full English word, so this answer also checks
  // trimming, case and the Polish short form on the Ollama path.
  server_->push(ollama_answer("  AUTOMAT  "));
  // The "ollama-" at the front of the model name is part of the name and must reach the provider
  // unchanged, as the expected body shows.
  auto verdict = ollama("ollama-llama3.2").classify(make_mail("m1", "Faktura 12/2025", "billing@shop.example"));
  ASSERT_TRUE(verdict) << verdict.error();
  EXPECT_EQ(*verdict, std::optional<std::string>("automated"));
  auto reqs = server_->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/api/chat");
  EXPECT_FALSE(reqs[0].header("Authorization"));
  EXPECT_EQ(reqs[0].header("Content-Type"), std::optional<std::string>("application/json"));
  // The mail is made without a preview or content of its own, so the fixture's default preview
  // fills both the preview line and the excerpt. There is no token limit here, and the temperature
  // sits inside "options", not at the top level.
  const nlohmann::json expected = {
      {"model", "ollama-llama3.2"},
      {"stream", false},
      {"messages",
       {{{"role", "system"}, {"content", kSystem}},
        {{"role", "user"},
         {"content", one_mail_prompt("billing@shop.example", "Faktura 12/2025", "stored preview", "stored preview")}}}},
      {"options", {{"temperature", 0.1}}},
  };
  EXPECT_EQ(reqs[0].json(), expected) << reqs[0].body;
}

TEST_F(ClassifierTest, GroupPromptIsExact) {
  std::vector<MailRecord> mails = {make_mail("id-1", "Pytanie", "jan@example.com", "Hej"),
                                   make_mail("id-2", "Newsletter", "news@shop.example", "Promocje")};
  // Each item starts with its own line break, which gives the blank line between mails. items_of
  // relies on this layout, with the number alone between the line break and ". ID: ", so a new
  // layout has to be carried over there too.
  const std::string expected =
      std::string("Przeanalizuj poniższe emaile i dla każdego określ czy został wysłany przez CZŁOWIEKA czy jest to "
                  "wiadomość ZAUTOMATYZOWANA (newsletter, powiadomienie systemowe, autoresponder, marketing, "
                  "transakcyjny bot, itp.).\n\n") +
      kRules +
      "\n\nLista emaili:\n"
      "\n1. ID: id-1\n   Od: jan@example.com\n   Temat: Pytanie\n   Podgląd: Hej\n   Fragment: Hej\n"
      "\n2. ID: id-2\n   Od: news@shop.example\n   Temat: Newsletter\n   Podgląd: Promocje\n   Fragment: Promocje\n"
      "\n\nOdpowiedz w formacie JSON (TYLKO JSON, bez dodatkowego tekstu):\n[\n  {\"id\": \"ID_MAILA\", \"type\": "
      "\"human\" lub \"automated\"},\n  ...\n]";
  EXPECT_EQ(openai().build_batch_prompt(mails), expected);
}

TEST_F(ClassifierTest, PreviewsAndExcerptsAreCutByCharactersNotBytes) {
  // "ż" takes two bytes in UTF-8, so 600 of them are 1200 bytes, and a limit applied to bytes
  // would give half the expected number of characters.
  const std::string preview = [] {
    std::string s;
    for (int i = 0; i < 600; ++i) s += "ż";
    return s;
  }();
  auto mail = make_mail("m", "s", "a@example.com", preview);
  auto count = [](const std::string& s) {
    std::size_t n = 0;
    // Counts the bytes that do not have the form 10xxxxxx. Those are the first bytes of the
    // characters, so the sum is the number of code points.
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
  };
  const std::string one = openai().build_classification_prompt(mail);
  // Gives the text between `head` and the end of its line. It expects `head` to be present and
  // works only because the test's preview has no line breaks.
  auto line = [](const std::string& text, const std::string& head) {
    auto at = text.find(head);
    return text.substr(at + head.size(), text.find('\n', at) - at - head.size());
  };
  EXPECT_EQ(count(line(one, "Podgląd treści: ")), 500u);
  // The excerpt may hold 900 characters but the preview has just 600, so the comparison yields
  // 600: the excerpt is the whole preview, while the preview line above it is cut to 500.
  EXPECT_EQ(count(line(one, "Fragment treści: ")), 900u > 600u ? 600u : 900u);
  std::vector<MailRecord> group = {mail};
  const std::string batch = openai().build_batch_prompt(group);
  // Group prompts carry up to ten mails and have tighter limits, 200 characters for the preview
  // and 260 for the excerpt.
  EXPECT_EQ(count(line(batch, "   Podgląd: ")), 200u);
  EXPECT_EQ(count(line(batch, "   Fragment: ")), 260u);
  // 260 characters of two bytes are 520 bytes. Comparing the text as well as the count shows that
  // the cut falls between characters and does not split one.
  EXPECT_EQ(line(batch, "   Fragment: "), preview.substr(0, 260 * 2));
}

TEST_F(ClassifierTest, TwentyFiveMailsGoInGroupsOfTenTenAndFiveEachNumberedFromOne) {
  // A handler is used in place of pushed answers because the right answer depends on the ids in
  // each request.
  server_->set_handler([](const peers::RecordedRequest& r) { return echo_batch(r, false); });
  std::vector<MailRecord> mails;
  for (int i = 0; i < 25; ++i) mails.push_back(make_mail("mail-" + std::to_string(i), "Temat " + std::to_string(i)));
  auto result = openai().classify_batch(mails);
  ASSERT_TRUE(result) << result.error();

  auto reqs = server_->requests();
  ASSERT_EQ(reqs.size(), 3u);
  const std::size_t sizes[] = {10, 10, 5};
  // Runs on across the groups while k starts again in each: the first item of the second request
  // is numbered 1 but must be mail-10. This proves that the groups follow the order of the list
  // and neither skip nor repeat a mail.
  std::size_t next = 0;
  for (std::size_t g = 0; g < 3; ++g) {
    auto items = items_of(user_prompt(reqs[g]));
    ASSERT_EQ(items.size(), sizes[g]);
    for (std::size_t k = 0; k < items.size(); ++k) {
      EXPECT_EQ(items[k].first, static_cast<int>(k + 1));
      EXPECT_EQ(items[k].second, mails[next++].id);
    }
  }
  ASSERT_EQ(result->size(), 25u);
  for (int i = 0; i < 25; ++i) {
    EXPECT_EQ((*result)[i].first, mails[i].id);
    // The handler looks at the last digit and this line at the whole index; the two agree because
    // a decimal number and its last digit have the same parity. Index 13 ends in 3, so "human".
    EXPECT_EQ((*result)[i].second, std::optional<std::string>(i % 2 == 0 ? "automated" : "human"));
  }
}

TEST_F(ClassifierTest, OllamaGroupsToo) {
  server_->set_handler([](const peers::RecordedRequest& r) { return echo_batch(r, true); });
  std::vector<MailRecord> mails;
  // Twelve mails make one group of ten and one of two, hence two requests. The last id is "o-11",
  // whose odd digit makes the final verdict "human".
  for (int i = 0; i < 12; ++i) mails.push_back(make_mail("o-" + std::to_string(i), "s"));
  auto result = ollama().classify_batch(mails);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(server_->requests().size(), 2u);
  ASSERT_EQ(result->size(), 12u);
  EXPECT_EQ(result->back().second, std::optional<std::string>("human"));
}

TEST_F(ClassifierTest, AFailedGroupFailsTheListAndDropsEarlierPairs) {
  // "[]" is a valid answer that names no mail, so the first group of ten succeeds without
  // verdicts. The second group, with the other five mails, then meets the 500, and the caller gets
  // only the error and none of the ten finished pairs.
  server_->push(openai_answer("[]"));
  server_->push(FakeAnswer{500, "upstream down"});
  std::vector<MailRecord> mails;
  for (int i = 0; i < 15; ++i) mails.push_back(make_mail("x" + std::to_string(i), "s"));
  auto result = openai().classify_batch(mails);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "OpenAI API error (500 Internal Server Error): upstream down");
}

TEST_F(ClassifierTest, NothingToClassifyMakesNoRequest) {
  auto result = openai().classify_batch({});
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->empty());
  // Counting connections is stricter than counting requests: it would also show a connection that
  // was opened and then left unused.
  EXPECT_EQ(server_->connections(), 0);
}

TEST_F(ClassifierTest, MissingKeyAndUnknownProviderFailBeforeAnyRequest) {
  // Building with an empty key succeeds and fills in the default model; the error appears only
  // when something is to be classified. Single mails and lists have to report it in the same
  // words.
  auto no_key = AIMailClassifier::new_with_provider("openai", "", std::nullopt, server_->url("/v1/chat/completions"));
  EXPECT_EQ(no_key.model, "gpt-4o-mini");
  EXPECT_EQ(no_key.classify(make_mail("m", "s")).error(), "Brak klucza API OpenAI");
  std::vector<MailRecord> one = {make_mail("m", "s")};
  EXPECT_EQ(no_key.classify_batch(one).error(), "Brak klucza API OpenAI");
  // Provider names are compared exactly. "OpenAI" has a key and a model here and is still refused,
  // and the message repeats the name as it was written.
  auto capital = AIMailClassifier::new_with_provider("OpenAI", "sk", "gpt-4o-mini", server_->url("/x"));
  EXPECT_EQ(capital.classify(make_mail("m", "s")).error(), "Nieobsługiwany provider klasyfikacji: OpenAI");
  EXPECT_EQ(server_->connections(), 0);
  // The short constructor takes only key and model. It settles on "openai" and leaves the endpoint
  // unset, so the field stays empty instead of holding a default address.
  auto plain = AIMailClassifier::new_("sk", std::nullopt);
  EXPECT_EQ(plain.provider, "openai");
  EXPECT_EQ(plain.model, "gpt-4o-mini");
  EXPECT_FALSE(plain.endpoint);
}

TEST(NormalizeType, OneWordAnswers) {
  // The answer only has to contain a known word, in any case and with other characters around it.
  // When both words occur, as in "human or automated?", "human" wins. "CZŁOWIEK" contains a letter
  // outside ASCII, so lowering only A to Z would not make it equal to "człowiek". Anything else,
  // including blank text, gives no verdict.
  struct Case {
    const char* answer;
    std::optional<std::string> verdict;
  } cases[] = {
      {"Human.", "human"},         {" AUTOMAT ", "automated"},      {"człowiek", "human"},
      {"CZŁOWIEK", "human"},       {"czlowiek", "human"},           {"automated", "automated"},
      {"human or automated?", "human"}, {"Automatyczna", "automated"}, {"nie wiem", std::nullopt},
      {"", std::nullopt},          {"\n\t", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(AIMailClassifier::normalize_type(c.answer), c.verdict) << c.answer;
}

TEST(ParseBatchResponse, ReadsTheArrayWhereverItStandsAndOnePairPerMail) {
  // The expected verdicts below stand in the order of this group, a, b, c, whatever order the
  // answer uses.
  std::vector<MailRecord> group = {make_mail("a", "s"), make_mail("b", "s"), make_mail("c", "s")};
  using V = std::vector<std::optional<std::string>>;
  // The array is found by its brackets, not by reading the whole answer as JSON, which is why the
  // array inside {"x":[...]} still gives a verdict for "a". The first element with a given id
  // settles it: {"id":"a","type":7} has no usable type, yet the later "human" for "a" is ignored.
  // Unusable answers are not errors; they leave the mails without a verdict.
  struct Case {
    const char* name;
    std::string answer;
    V verdicts;
  } cases[] = {
      {"plain", R"([{"id":"a","type":"human"},{"id":"b","type":"automated"},{"id":"c","type":"Human."}])",
       {"human", "automated", "human"}},
      {"prose and fence", "Wynik:\n```json\n[{\"id\": \"b\", \"type\": \"automated\"}]\n```\nTo wszystko.",
       {std::nullopt, "automated", std::nullopt}},
      {"order of the answer does not matter", R"([{"id":"c","type":"automated"},{"id":"a","type":"human"}])",
       {"human", std::nullopt, "automated"}},
      {"first element of an id wins", R"([{"id":"a","type":"automated"},{"id":"a","type":"human"}])",
       {"automated", std::nullopt, std::nullopt}},
      {"first element of an id wins even without a verdict",
       R"([{"id":"a","type":7},{"id":"a","type":"human"}])", {std::nullopt, std::nullopt, std::nullopt}},
      {"unknown ids and other values ignored", R"([1,"x",null,{"id":"zzz","type":"human"},{"id":"b","type":"?"}])",
       {std::nullopt, std::nullopt, std::nullopt}},
      {"ids compared exactly", R"([{"id":"A","type":"human"},{"id":" b","type":"human"}])",
       {std::nullopt, std::nullopt, std::nullopt}},
      {"non-string id", R"([{"id":1,"type":"human"}])", {std::nullopt, std::nullopt, std::nullopt}},
      {"closing bracket before opening", "] nothing [", {std::nullopt, std::nullopt, std::nullopt}},
      {"no brackets", "human", {std::nullopt, std::nullopt, std::nullopt}},
      {"not JSON between brackets", "[id a is human]", {std::nullopt, std::nullopt, std::nullopt}},
      {"an object, not an array", R"({"x":[{"id":"a","type":"human"}]})", {"human", std::nullopt, std::nullopt}},
      {"empty", "", {std::nullopt, std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) {
    auto pairs = AIMailClassifier::parse_batch_response(c.answer, group);
    // There is one pair for each mail even when the answer is empty, so callers can match pairs to
    // mails by position.
    ASSERT_EQ(pairs.size(), 3u) << c.name;
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(pairs[i].first, group[i].id) << c.name;
      EXPECT_EQ(pairs[i].second, c.verdicts[i]) << c.name << " #" << i;
    }
  }
}

// Wraps ready-made parts in a multipart message. Each part has to bring its own "--BB" line and
// end with a line break, because the closing "--BB--" is appended directly and must start a line
// to count as a boundary.
std::string multipart(const std::string& parts) {
  return "From: a@example.com\r\nSubject: t\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=\"BB\"\r\n\r\n" +
         parts + "--BB--\r\n";
}

TEST(ContentHint, TakesPlainTextThenHtmlThenThePreview) {
  // The plain part has blanks at both ends and an empty line in the middle, so "Zwykły tekst"
  // comes out only if the white space is collapsed and trimmed.
  const std::string alternative =
      "From: a@example.com\r\nSubject: t\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/alternative; boundary=\"AA\"\r\n\r\n"
      "--AA\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n  Zwykły\r\n\r\n   tekst  \r\n"
      "--AA\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>HTML</p>\r\n--AA--\r\n";
  const std::string html_only =
      "From: a@example.com\r\nSubject: t\r\nMIME-Version: 1.0\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
      "<html><body><b>Witaj</b>\r\n   świecie</body></html>\r\n";
  // The plain text part would normally win over the HTML one, but its attachment marking takes it
  // out of the choice, so the HTML source is expected.
  const std::string attached_text = multipart(
      "--BB\r\nContent-Type: text/plain\r\nContent-Disposition: attachment; filename=\"a.txt\"\r\n\r\nZAŁĄCZNIK\r\n"
      "--BB\r\nContent-Type: text/html\r\n\r\n<i>tylko html</i>\r\n");
  const std::string only_attachment = multipart(
      "--BB\r\nContent-Type: text/plain\r\nContent-Disposition: attachment\r\n\r\nZAŁĄCZNIK\r\n");
  // Two layers have to be undone in order: quoted-printable gives the bytes, then ISO-8859-2 gives
  // the letters. "Za=BF=F3=B3=E6" becomes the bytes BF F3 B3 E6 after "Za", which read "Zażółć".
  const std::string encoded =
      "From: a@example.com\r\nSubject: t\r\nMIME-Version: 1.0\r\n"
      "Content-Type: text/plain; charset=iso-8859-2\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
      "Za=BF=F3=B3=E6 g=EA=B6l=B1 ja=BC=F1\r\n";
  // The middle part holds only blanks. It must not add a separator of its own, so the result has a
  // single blank between "pierwszy" and "drugi".
  const std::string two_plain = multipart(
      "--BB\r\nContent-Type: text/plain\r\n\r\npierwszy\r\n--BB\r\nContent-Type: text/plain\r\n\r\n   \r\n"
      "--BB\r\nContent-Type: text/plain\r\n\r\ndrugi\r\n");
  const std::string no_text = multipart("--BB\r\nContent-Type: image/png\r\n\r\nxxxx\r\n");

  // Message text and preview are treated differently. Text from a part has its white space
  // collapsed, while in the preview each line break character becomes one blank and only the ends
  // are trimmed: "Linia\r\ndruga" turns into "Linia  druga" with two blanks. For the same reason a
  // limit of 4 on "a  b  c" leaves "a  b".
  struct Case {
    const char* name;
    std::string content;
    std::string preview;
    // Counted in characters: a limit of 8 on "Zwykły tekst" gives "Zwykły t", which is nine bytes
    // because of the "ł".
    std::size_t limit;
    std::string hint;
  } cases[] = {
      {"empty content: the preview, line breaks made blanks", "", "  Linia\r\ndruga\n  ", 900, "Linia  druga"},
      {"blank content counts as empty", " \r\n\t ", "podgląd", 900, "podgląd"},
      {"empty content: cut without collapsing", "", "a  b  c", 4, "a  b"},
      {"plain text part wins over html, white space collapsed", alternative, "p", 900, "Zwykły tekst"},
      {"html only: its source with tags", html_only, "p", 900, "<html><body><b>Witaj</b> świecie</body></html>"},
      {"a text part marked as attachment is never used", attached_text, "p", 900, "<i>tylko html</i>"},
      {"only an attachment: the preview", only_attachment, "z\npodglądu", 900, "z podglądu"},
      {"transfer encoding and charset undone", encoded, "p", 900, "Zażółć gęślą jaźń"},
      {"plain parts joined, blank parts left out", two_plain, "p", 900, "pierwszy drugi"},
      {"no text part: the preview", no_text, "ten\r\npodgląd", 900, "ten podgląd"},
      {"cut to the limit", alternative, "p", 8, "Zwykły t"},
  };
  for (const auto& c : cases) {
    auto mail = make_mail("m", "s", "a@example.com", c.preview, c.content);
    EXPECT_EQ(AIMailClassifier::extract_content_hint(mail, c.limit), c.hint) << c.name;
  }
}

TEST(ContentHint, IllFormedBytesNeverBreakTheRequestText) {
  // The preview holds a whole "ą" (C4 85) and, at its end, a three-byte character that lacks its
  // last byte. The literal is split before "d" because a hex escape takes every hex digit that
  // follows, and "d" is one.
  auto mail = make_mail("m\xff", "Temat \xc3", "a@example.com", "podgl\xc4\x85" "d \xe2\x82");
  const std::string hint = AIMailClassifier::extract_content_hint(mail, 900);
  EXPECT_NE(hint.find("podgląd"), std::string::npos);
  // nlohmann::json throws from dump() when a string is not valid UTF-8, so a stray byte left in
  // the excerpt would stop the request from being written at all.
  EXPECT_NO_THROW((void)nlohmann::json(hint).dump());
}

TEST(ClassifierSettings, ModelAndEndpointResolution) {
  const std::string def(kOpenAIChatEndpoint);
  // Under "openai", gpt-4.1, gpt-4o and o1-preview are kept, but o3-mini, llama3 and
  // ollama-llama3.2 are replaced by the first "openai" entry in key order. Keys sort by byte, so
  // "Beta" comes before "alpha" and is chosen, though it stands last in the text. With no such
  // entry the result is gpt-4o-mini. The provider "OpenAI" does not equal "openai", so its model
  // "x" is left as it is.
  struct Case {
    const char* name;
    std::optional<std::string> config;
    std::string provider, model;
    // Empty and `def` are different results. Empty means that the setting named no usable
    // endpoint, while `def` is written out only when an unsuitable model was replaced and no
    // "openai" entry could be found for it.
    std::optional<std::string> endpoint;
  } cases[] = {
      {"no setting", std::nullopt, "openai", "gpt-4o-mini", std::nullopt},
      {"not JSON", std::string("{nope"), "openai", "gpt-4o-mini", std::nullopt},
      {"not an object", std::string("[1,2]"), "openai", "gpt-4o-mini", std::nullopt},
      {"a gpt model with its endpoint",
       std::string(R"({"default_model":"gpt-4.1","models":{"gpt-4.1":{"provider":"openai","endpoint":"https://e/1"}}})"),
       "openai", "gpt-4.1", std::string("https://e/1")},
      {"a gpt model without entry", std::string(R"({"default_model":"gpt-4o"})"), "openai", "gpt-4o", std::nullopt},
      {"an o1- model stays", std::string(R"({"default_model":"o1-preview"})"), "openai", "o1-preview", std::nullopt},
      {"an ollama- model under openai takes the first openai entry by key",
       std::string(R"({"settings":{"ai_provider":"openai"},"default_model":"ollama-llama3.2","models":{)"
                   R"("zeta":{"provider":"openai","endpoint":"https://z"},"ollama-llama3.2":{"provider":"ollama"},)"
                   R"("alpha":{"provider":"openai","endpoint":"https://a"},"Beta":{"provider":"openai"}}})"),
       "openai", "Beta", std::nullopt},
      {"an o3 model is corrected too",
       std::string(R"({"default_model":"o3-mini","models":{"my-gpt":{"provider":"openai","endpoint":"https://m"}}})"),
       "openai", "my-gpt", std::string("https://m")},
      {"no openai entry: the default model on the default endpoint",
       std::string(R"({"default_model":"llama3","models":{"llama3":{"provider":"ollama","endpoint":"http://h"}}})"),
       "openai", "gpt-4o-mini", def},
      {"models not an object", std::string(R"({"default_model":"x","models":[1]})"), "openai", "gpt-4o-mini", def},
      {"ollama keeps model and endpoint",
       std::string(R"({"settings":{"ai_provider":"ollama"},"default_model":"ollama-llama3.2",)"
                   R"("models":{"ollama-llama3.2":{"provider":"ollama","endpoint":"http://10.0.0.5:11434/api/chat"}}})"),
       "ollama", "ollama-llama3.2", std::string("http://10.0.0.5:11434/api/chat")},
      {"ollama without entry", std::string(R"({"settings":{"ai_provider":"ollama"},"default_model":"phi"})"),
       "ollama", "phi", std::nullopt},
      {"provider not a text", std::string(R"({"settings":{"ai_provider":5},"default_model":"gpt-4o"})"), "openai",
       "gpt-4o", std::nullopt},
      {"model not a text", std::string(R"({"default_model":3})"), "openai", "gpt-4o-mini", std::nullopt},
      {"endpoint not a text", std::string(R"({"default_model":"gpt-4o","models":{"gpt-4o":{"endpoint":1}}})"),
       "openai", "gpt-4o", std::nullopt},
      {"a provider with capitals stays as written", std::string(R"({"settings":{"ai_provider":"OpenAI"},"default_model":"x"})"),
       "OpenAI", "x", std::nullopt},
  };
  for (const auto& c : cases) {
    auto s = ai_classifier_settings(c.config);
    EXPECT_EQ(s.provider, c.provider) << c.name;
    EXPECT_EQ(s.model, c.model) << c.name;
    EXPECT_EQ(s.endpoint, c.endpoint) << c.name;
  }
}

TEST_F(ClassifierTest, BuildingReadsTheStoredKeyOnlyForOpenAI) {
  {
    // The steps run in separate blocks so that this database handle is gone before the next
    // setting is written.
    auto db_ = db();
    auto c = build_ai_classifier(*app_, db_);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error(), "OpenAI API key not configured");
  }
  // A key stored as empty text is reported differently from one that was never stored, so the two
  // states have their own messages.
  set_config("openai_api_key", "");
  {
    auto db_ = db();
    EXPECT_EQ(build_ai_classifier(*app_, db_).error(), "Brak klucza API OpenAI. Ustaw go w Settings.");
  }
  use_openai("gpt-4o-mini", "sk-stored");
  {
    auto db_ = db();
    auto c = build_ai_classifier(*app_, db_);
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(c->provider, "openai");
    EXPECT_EQ(c->api_key, "sk-stored");
    EXPECT_EQ(c->model, "gpt-4o-mini");
    EXPECT_EQ(c->endpoint, std::optional<std::string>(server_->url("/v1/chat/completions")));
    // These are the default limits, which the time limit test below has to shorten. They are
    // checked on the built classifier because the other tests construct theirs directly.
    EXPECT_EQ(c->limits.connect, std::chrono::seconds(15));
    EXPECT_EQ(c->limits.total, std::chrono::seconds(120));
  }
  // The key is emptied again before the switch to Ollama. Since this is the state that failed
  // above, success now shows that the stored key plays no part for that provider.
  set_config("openai_api_key", "");
  use_ollama("llama3.2");
  {
    auto db_ = db();
    auto c = build_ai_classifier(*app_, db_);
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(c->provider, "ollama");
    EXPECT_EQ(c->api_key, "");
    EXPECT_EQ(c->model, "llama3.2");
  }
}

TEST_F(ClassifierTest, ProviderFailuresAreTold) {
  // The server announces an error but its body breaks off. The expected message keeps the status
  // and says "Unknown error" in place of the fragment.
  FakeAnswer cut{500, R"({"error":"half of this is lost"})"};
  cut.cut_body = true;
  // There are two kinds of failure. An error status is reported with its code, its phrase and the
  // body as received. A 200 is judged by its content: text that is not JSON is a parse error,
  // while JSON of the wrong shape, such as "choices" given as an object or "content" as null,
  // counts as an answer without content.
  struct Case {
    const char* name;
    bool ollama;
    FakeAnswer answer;
    std::string error;  // exact, or a prefix when it ends in ": "
  } cases[] = {
      {"401 with body", false, {401, R"({"error":{"message":"Incorrect API key"}})"},
       R"(OpenAI API error (401 Unauthorized): {"error":{"message":"Incorrect API key"}})"},
      {"429", false, {429, "slow down"}, "OpenAI API error (429 Too Many Requests): slow down"},
      {"status without a standard phrase", false, {599, "odd"}, "OpenAI API error (599 <unknown status code>): odd"},
      {"body cut off", false, cut, "OpenAI API error (500 Internal Server Error): Unknown error"},
      {"not JSON", false, {200, "<html>gateway</html>"}, "Błąd parsowania odpowiedzi: "},
      {"no choices", false, {200, R"({"choices":[]})"}, "Brak treści w odpowiedzi OpenAI"},
      {"choices not an array", false, {200, R"({"choices":{"message":{"content":"human"}}})"},
       "Brak treści w odpowiedzi OpenAI"},
      {"content not a text", false, {200, R"({"choices":[{"message":{"content":null}}]})"},
       "Brak treści w odpowiedzi OpenAI"},
      {"ollama 503", true, {503, "loading model"}, "Ollama API error (503 Service Unavailable): loading model"},
      {"ollama 404", true, {404, R"({"error":"model 'x' not found"})"},
       R"(Ollama API error (404 Not Found): {"error":"model 'x' not found"})"},
      {"ollama not JSON", true, {200, "{"}, "Błąd parsowania odpowiedzi Ollama: "},
      {"ollama no message", true, {200, R"({"done":true})"}, "Brak treści w odpowiedzi Ollama"},
      {"ollama content not a text", true, {200, R"({"message":{"content":["human"]}})"},
       "Brak treści w odpowiedzi Ollama"},
  };
  for (const auto& c : cases) {
    server_->push(c.answer);
    auto r = c.ollama ? ollama().classify(make_mail("m", "s")) : openai().classify(make_mail("m", "s"));
    ASSERT_FALSE(r) << c.name;
    // What follows the prefix is the detail of the parse error, whose wording is not fixed here.
    // The size check only makes sure that some detail is there.
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(r.error().starts_with(c.error)) << c.name << ": " << r.error();
      EXPECT_GT(r.error().size(), c.error.size()) << c.name;
    } else {
      EXPECT_EQ(r.error(), c.error) << c.name;
    }
  }
}

TEST_F(ClassifierTest, AnswerTextIsGivenUnchanged) {
  server_->push(openai_answer("  Human\n"));
  // call_provider stops short of reading a verdict, so blanks, capitals and line breaks have to
  // survive. The tidying seen in the classify tests belongs to a later step.
  auto answer = openai().call_provider("p");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, "  Human\n");
  server_->push(ollama_answer("\tautomated "));
  answer = ollama().call_provider("p");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, "\tautomated ");
}

TEST_F(ClassifierTest, NoProviderListeningIsAConnectionError) {
  // Starting a server and letting it go yields a port that was free a moment ago and has no
  // listener now, so connecting is refused at once instead of running into a time limit.
  auto dead_port = [] {
    auto s = peers::FakeAiServer::start();
    return (*s)->port();  // closed again when `s` goes
  }();
  auto c = AIMailClassifier::new_with_provider("openai", "sk", "gpt-4o-mini",
                                               "http://127.0.0.1:" + std::to_string(dead_port) + "/v1/chat/completions");
  auto r = c.classify(make_mail("m", "s"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Błąd połączenia z OpenAI: ")) << r.error();
  auto o = AIMailClassifier::new_with_provider("ollama", "", "m", "http://127.0.0.1:" + std::to_string(dead_port) + "/api/chat");
  auto ro = o.classify(make_mail("m", "s"));
  ASSERT_FALSE(ro);
  EXPECT_TRUE(ro.error().starts_with("Błąd połączenia z Ollama: ")) << ro.error();
}

TEST_F(ClassifierTest, AProviderThatNeverAnswersRunsIntoTheTimeLimit) {
  for (bool use_ollama : {false, true}) {
    FakeAnswer silent;
    silent.never_answer = true;
    server_->push(silent);
    auto c = use_ollama ? ollama() : openai();
    // Set on the finished classifier, since the default of 120 seconds would make this test far
    // too slow. The limit covers the whole exchange: the connection itself succeeds and only the
    // answer is missing.
    c.limits.total = std::chrono::milliseconds(1000);
    const auto start = std::chrono::steady_clock::now();
    auto r = c.classify(make_mail("m", "s"));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(use_ollama ? "Błąd połączenia z Ollama: " : "Błąd połączenia z OpenAI: "))
        << r.error();
    // The first letter is left out so that both "Timed out" and "timed out" match.
    EXPECT_NE(r.error().find("imed out"), std::string::npos) << r.error();
    // The lower bound shows that the call really waited and did not fail for another reason; it is
    // 100 ms under the limit to allow for timer rounding. The upper bound is wide so that a busy
    // machine does not fail the test.
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_LT(took, std::chrono::seconds(10));
  }
}

TEST_F(ClassifierTest, TheKeyIsNeverSentInClearToAnotherMachine) {
  // A documentation address: refused before any connection is tried, so no time passes either.
  auto c = AIMailClassifier::new_with_provider("openai", "sk-secret", "gpt-4o-mini",
                                               "http://192.0.2.10/v1/chat/completions");
  // Kept well above the 2 seconds allowed below, so a connection attempt that ran into its limit
  // could not be mistaken for an immediate refusal.
  c.limits.connect = std::chrono::milliseconds(5000);
  const auto start = std::chrono::steady_clock::now();
  auto r = c.classify(make_mail("m", "s"));
  ASSERT_FALSE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_TRUE(r.error().starts_with("Błąd połączenia z OpenAI: odmowa wysłania klucza API")) << r.error();
  // The message may end up in front of a user or in a log, so the key must not be part of it.
  EXPECT_EQ(r.error().find("sk-secret"), std::string::npos);
}

TEST(KeyTransport, HttpsAnywhereHttpOnlyToThisMachine) {
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://api.openai.com/v1/chat/completions", true},
      {"HTTPS://example.com/x", true},
      {"http://127.0.0.1:8080/v1/chat/completions", true},
      {"http://127.200.3.4/x", true},
      {"http://localhost:1234/v1", true},
      {"http://LocalHost/v1", true},
      {"http://[::1]:8080/v1", true},
      {"http://user:pw@127.0.0.1/x", true},
      {"http://api.openai.com/v1/chat/completions", false},
      {"http://10.0.0.5:11434/api/chat", false},
      {"http://128.0.0.1/x", false},
      {"http://127.0.0.1.nip.io/x", false},
      {"http://localhost.example.com/x", false},
      {"http://0.0.0.0/x", false},
      {"http://[::ffff:10.0.0.1]/x", false},
      {"ftp://127.0.0.1/x", false},
      {"file:///etc/passwd", false},
      {"api.openai.com/v1/chat/completions", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(check_key_transport(c.url).has_value(), c.allowed) << c.url;
}

TEST_F(ClassifierTest, AHeaderLineWithALineBreakIsNeverSent) {
  // CR LF, a lone LF and a lone CR are tried separately, because a check that looked only for the
  // pair would let the other two through.
  for (const char* header : {"Authorization: Bearer sk-a\r\nX-Forged: 1", "Authorization: Bearer sk-a\nX",
                             "X-Key: a\rb"}) {
    HttpPost request;
    request.url = server_->url("/v1/chat/completions");
    request.headers = {header, "Content-Type: application/json"};
    request.body = "{}";
    // The address is on loopback, so the rule about sending keys in clear is met and the refusal
    // can only come from the header check.
    request.carries_key = true;
    auto r = http_post_json(request);
    ASSERT_FALSE(r) << header;
    EXPECT_TRUE(r.error().starts_with("nieprawidłowy nagłówek żądania")) << r.error();
    EXPECT_EQ(r.error().find("sk-a"), std::string::npos);
  }
  std::string with_nul = "X-Key: a";
  // Appended separately because a std::string built from a plain literal ends at the first NUL,
  // and the character under test would be lost.
  with_nul.push_back('\0');
  HttpPost request;
  request.url = server_->url("/v1/chat/completions");
  request.headers = {with_nul};
  EXPECT_FALSE(http_post_json(request));
  // Holds for all four attempts together: the refusal comes before anything reaches the server,
  // not after an error reply.
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(ClassifierTest, ProxySettingsAreHonouredButAKeyInClearBypassesThem) {
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  // The fake provider is the proxy: a request through a proxy names the whole URL on its request line.
  ::setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(server_->port())).c_str(), 1);
  server_->push(ollama_answer("human"));
  // Names under ".invalid" are reserved and do not resolve, so this request can only be answered
  // if it goes through the proxy.
  auto o = AIMailClassifier::new_with_provider("ollama", "", "m", "http://ollama.invalid:11434/api/chat");
  auto r = o.classify(make_mail("m", "s"));
  server_->push(openai_answer("human"));
  // This request carries a key over plain HTTP to loopback, so it has to go straight to the server
  // although the proxy variable is still set.
  auto k = openai().classify(make_mail("m", "s"));
  ::unsetenv("http_proxy");
  // The assertions wait until the proxy variable is removed. ASSERT_TRUE leaves the test on
  // failure, and the setting would then reach later tests in the same process.
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(k) << k.error();
  auto reqs = server_->requests();
  ASSERT_EQ(reqs.size(), 2u);
  // Proxy and provider are the same server here, so only the form of the request line tells the
  // two routes apart: a whole URL through the proxy, just the path when sent directly.
  EXPECT_EQ(reqs[0].path, "http://ollama.invalid:11434/api/chat");
  EXPECT_EQ(reqs[1].path, "/v1/chat/completions");
}

TEST_F(ClassifierTest, HttpsChecksTheProvidersCertificate) {
  peers::TempDir dir;
  auto pki = peers::make_test_pki(dir.path());
  ASSERT_TRUE(pki) << pki.error();
  ::setenv("SSL_CERT_FILE", pki->ca_cert.c_str(), 1);
  auto good = peers::FakeAiServer::start(pki->server);
  // The two servers differ only in their certificate. The CA file set above is the one the client
  // is to check against, and this server's certificate is expected to fail that check.
  auto bad = peers::FakeAiServer::start(pki->untrusted);
  ASSERT_TRUE(good && bad);
  (*good)->push(openai_answer("automated"));
  auto trusted = AIMailClassifier::new_with_provider("openai", "sk", "gpt-4o-mini", (*good)->url("/v1/chat/completions"));
  auto untrusted = AIMailClassifier::new_with_provider("openai", "sk", "gpt-4o-mini", (*bad)->url("/v1/chat/completions"));
  // Both calls are made while SSL_CERT_FILE is still set, and their results are checked only after
  // it has been removed, so a failed assertion cannot leave it behind.
  auto r1 = trusted.classify(make_mail("m", "s"));
  auto r2 = untrusted.classify(make_mail("m", "s"));
  ::unsetenv("SSL_CERT_FILE");
  ASSERT_TRUE(r1) << r1.error();
  EXPECT_EQ(*r1, std::optional<std::string>("automated"));
  ASSERT_EQ((*good)->requests().size(), 1u);
  EXPECT_EQ((*good)->requests()[0].header("Authorization"), std::optional<std::string>("Bearer sk"));
  ASSERT_FALSE(r2);
  EXPECT_TRUE(r2.error().starts_with("Błąd połączenia z OpenAI: ")) << r2.error();
  // The certificate is checked during the TLS handshake, before any HTTP is sent, so the refused
  // server sees no request and therefore no key.
  EXPECT_TRUE((*bad)->requests().empty());
}

}  // namespace
}  // namespace velmora::testing
