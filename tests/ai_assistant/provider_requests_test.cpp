// The provider exchange of a turn against the recording fake providers: the request bytes of both
// providers, tool calls one and two per answer, the five-request cap, tool errors seen by the model,
// malformed answers, HTTP errors with their texts, and a provider that never answers.
#include <gtest/gtest.h>

#include <atomic>

#include "ai_assistant/prompts/tool_descriptions.h"
#include "ai_assistant/support/engine_fixture.h"

namespace velmora::ai_assistant {
namespace {

using enginetest::EngineTest;
using enginetest::json_answer;
using enginetest::mail;
using enginetest::tool_calls_answer;
using nlohmann::json;
using peers::FakeAnswer;
using peers::openai_answer;
using peers::ollama_answer;

// Tests queue their fake answers before calling exchange(), because it returns only once the whole
// provider exchange is over, however many requests that takes.
class Provider : public EngineTest {
 protected:
  // One exchange on the engine with a fresh guard.
  Result<ProviderAnswer> exchange(const OpenAIConfig& config, std::vector<json> messages) {
    // The order of these locals matters. The orchestrator and the guard both take a raw pointer
    // from conn, so conn has to be declared first and is destroyed after them, and db in turn
    // outlives conn. Each call opens the database anew, so mails are saved before the call and
    // effects are read back afterwards.
    auto db = open_db();
    auto conn = db.get_connection();
    Orchestrator o(conn.get(), config);
    TurnGuard guard(conn.get());
    return o.call_openai_with_functions(std::move(messages), guard);
  }
  // The user text holds non-ASCII letters and a double quote, so a byte comparison shows that the
  // letters stay raw UTF-8 while the quote is escaped. Two messages also fix the indices used
  // below: the model's first message lands at 2 and the first tool message at 3.
  static std::vector<json> simple_messages() {
    return {json{{"role", "system"}, {"content", "rules"}}, json{{"role", "user"}, {"content", "Cześć \"ty\""}}};
  }
};

// The expected tool list comes from the same function that supplies the definitions, so the byte
// test pins where the list sits in the body, not its wording.
std::string tools_text() { return json(prompts::get_tool_definitions()).dump(); }

// Bodies are compared as text, not as parsed JSON, so key order, number rendering and left-out
// keys all count. The JSON library sorts object keys, which is why "max_tokens" stands before
// "messages" and "tools" comes last for OpenAI.
TEST_F(Provider, RequestBytesOfBothProviders) {
  const std::string m = R"([{"content":"rules","role":"system"},{"content":"Cześć \"ty\"","role":"user"}])";
  struct Case {
    const char* label;
    std::string model;
    // An unset limit drops the key altogether. A set one is written as max_tokens for chat models
    // and as max_completion_tokens for reasoning models, and it does not appear in the Ollama body
    // even when it is 2000.
    std::optional<std::uint32_t> max_tokens;
    // An unset temperature behaves differently from an unset limit: a chat model gets an explicit
    // null, and Ollama gets the same number as with 0.7. Reasoning models get no temperature key
    // even when one is set. The float 0.7f is widened to double, hence 0.699999988079071, while
    // 0.5 is exact and prints as 0.5.
    std::optional<float> temperature;
    bool ollama;
    std::string expected;
  } cases[] = {
      {"chat model", "gpt-4o-mini", 2000, 0.7f, false,
       R"({"max_tokens":2000,"messages":)" + m + R"(,"model":"gpt-4o-mini","temperature":0.699999988079071,"tools":)" +
           tools_text() + "}"},
      {"chat model without temperature", "gpt-4.1", 2000, std::nullopt, false,
       R"({"max_tokens":2000,"messages":)" + m + R"(,"model":"gpt-4.1","temperature":null,"tools":)" + tools_text() + "}"},
      {"chat model without limit", "gpt-4o", std::nullopt, 0.5f, false,
       R"({"messages":)" + m + R"(,"model":"gpt-4o","temperature":0.5,"tools":)" + tools_text() + "}"},
      {"reasoning model", "o3-mini", 2000, 0.7f, false,
       R"({"max_completion_tokens":2000,"messages":)" + m + R"(,"model":"o3-mini","tools":)" + tools_text() + "}"},
      {"reasoning model without limit", "gpt-5-nano", std::nullopt, 0.7f, false,
       R"({"messages":)" + m + R"(,"model":"gpt-5-nano","tools":)" + tools_text() + "}"},
      {"capital O is no reasoning model", "O1", 100, 0.7f, false,
       R"({"max_tokens":100,"messages":)" + m + R"(,"model":"O1","temperature":0.699999988079071,"tools":)" +
           tools_text() + "}"},
      {"ollama", "llama3.2", 2000, 0.7f, true,
       R"({"messages":)" + m + R"(,"model":"llama3.2","options":{"temperature":0.699999988079071},"stream":false})"},
      {"ollama without temperature", "llama3.2", 2000, std::nullopt, true,
       R"({"messages":)" + m + R"(,"model":"llama3.2","options":{"temperature":0.699999988079071},"stream":false})"},
  };
  for (const auto& c : cases) {
    auto& server = c.ollama ? *ollama_ : *openai_;
    // The fakes keep their recorded requests from case to case, so each case counts from where the
    // previous one ended.
    const std::size_t before = server.requests().size();
    server.push(c.ollama ? ollama_answer("ok") : openai_answer("ok"));
    OpenAIConfig config = c.ollama ? ollama_config(c.model) : openai_config(c.model);
    // Both fields are overwritten even with nullopt, so whatever the config helpers set for them
    // does not leak into a case.
    config.max_tokens = c.max_tokens;
    config.temperature = c.temperature;
    auto answer = exchange(config, simple_messages());
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // successful result.
    ASSERT_TRUE(answer) << c.label << ": " << answer.error();
    EXPECT_EQ(answer->text, "ok");
    const auto requests = server.requests();
    // A plain text answer without tool calls ends the exchange, so exactly one request is
    // expected.
    ASSERT_EQ(requests.size(), before + 1) << c.label;
    const auto& r = requests.back();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.body, c.expected) << c.label;
    EXPECT_EQ(r.header("Content-Type"), std::optional<std::string>("application/json")) << c.label;
    // The path and the key header follow the provider: the Ollama request must carry no
    // Authorization header at all, not an empty one.
    if (c.ollama) {
      EXPECT_EQ(r.path, "/api/chat");
      EXPECT_FALSE(r.header("Authorization").has_value());
    } else {
      EXPECT_EQ(r.path, "/v1/chat/completions");
      EXPECT_EQ(r.header("Authorization"), std::optional<std::string>("Bearer sk-test-key"));
    }
  }
}

// A message passes to Ollama only if it is an object whose role is system, user or assistant and
// whose content is a string. Passing messages are reduced to those two keys, so "extra"
// disappears. Of the seven given here three remain, in their original order.
TEST_F(Provider, OllamaGetsOnlyTextMessagesOfTheThreeRoles) {
  ollama_->push(ollama_answer("ok"));
  std::vector<json> messages = {json{{"role", "system"}, {"content", "s"}},
                                json{{"role", "function"}, {"content", "f"}},
                                json{{"role", "tool"}, {"content", "t"}, {"tool_call_id", "x"}},
                                json{{"role", "assistant"}, {"content", nullptr}},
                                json("not an object"),
                                json{{"role", "assistant"}, {"content", "a"}, {"extra", 1}},
                                json{{"role", "user"}, {"content", "u"}}};
  ASSERT_TRUE(exchange(ollama_config(), messages));
  EXPECT_EQ(bodies(*ollama_)[0]["messages"],
            json::parse(R"([{"content":"s","role":"system"},{"content":"a","role":"assistant"},{"content":"u","role":"user"}])"));
}

// Follows one turn through three requests: a single tool call, then two calls in one answer, then
// plain text that ends it.
TEST_F(Provider, OneAndTwoToolCallsPerAnswer) {
  save(mail("m-1", "Faktura 1", "Płatność do piątku"));
  save(mail("m-2", "Faktura 2", "Druga faktura"));
  save(mail("m-3", "Obiad", "Jutro o 13"));
  openai_->push(tool_calls_answer({{"call_1", "search_emails", R"({"query":"Faktura"})"}}));
  // This answer carries text beside its tool calls. As the turn goes on to a normal end, that text
  // is not part of the result, which is "Gotowe" alone.
  openai_->push(tool_calls_answer({{"call_2", "mark_emails_as_read", R"({"email_ids":["m-1"],"read":true})"},
                                   {"call_3", "get_email_statistics", "{}"}},
                                  "Zaraz sprawdzę."));
  openai_->push(openai_answer("Gotowe"));
  auto answer = exchange(openai_config(), simple_messages());
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->text, "Gotowe");
  // Results of all answers are gathered in one list in call order: one from the first answer plus
  // two from the second gives three.
  ASSERT_EQ(answer->results.size(), 3u);
  EXPECT_EQ(answer->results[0].function_name, "search_emails");
  EXPECT_EQ(answer->results[1].result, json({{"updated_count", 1}}));
  EXPECT_EQ(answer->results[2].function_name, "get_email_statistics");
  // Reads the stored row back, so the tool is shown to have changed the database and not merely to
  // have reported a count.
  EXPECT_EQ(cell("SELECT unread FROM mails WHERE id = 'm-1'"), "0");

  const auto sent = bodies(*openai_);
  ASSERT_EQ(sent.size(), 3u);
  // Each request carries the whole list: the second adds the model's message and one tool message,
  // the third another model message and two tool messages.
  ASSERT_EQ(sent[1]["messages"].size(), 4u);
  // The final order is system, user, model, tool, model, tool, tool. Indices 5 and 6 therefore
  // answer call_2 and call_3, in the order the model asked for them.
  ASSERT_EQ(sent[2]["messages"].size(), 7u);
  // The model's own message has to be sent back before the tool message, because the tool message
  // refers to a call id that this message introduces.
  const json& echoed = sent[1]["messages"][2];
  EXPECT_EQ(echoed["tool_calls"][0]["id"], "call_1");
  EXPECT_EQ(echoed["role"], "assistant");
  const json& tool = sent[1]["messages"][3];
  EXPECT_EQ(tool["role"], "tool");
  EXPECT_EQ(tool["tool_call_id"], "call_1");
  const std::string content = tool["content"];
  // Mail content is wrapped in a label and a fenced JSON block before the model sees it. The
  // opening "[{" and closing "}]" also show that the list is not empty.
  EXPECT_TRUE(content.starts_with(std::string(kQuotedMailLabel) + "\n```json\n[{")) << content;
  EXPECT_TRUE(content.ends_with("}]\n```")) << content;
  EXPECT_NE(content.find("Faktura 2"), std::string::npos);
  EXPECT_EQ(content.find("Obiad"), std::string::npos);
  // A result that holds only a count goes out as bare JSON, without the label and fence used for
  // mail content.
  EXPECT_EQ(sent[2]["messages"][5]["content"], R"({"updated_count":1})");
  EXPECT_EQ(sent[2]["messages"][5]["tool_call_id"], "call_2");
  EXPECT_EQ(sent[2]["messages"][6]["tool_call_id"], "call_3");
  // Written out, a tool message's keys come in byte order.
  EXPECT_TRUE(openai_->requests()[2].body.find(R"({"content":"{\"updated_count\":1}","role":"tool","tool_call_id":"call_2"})") !=
              std::string::npos);
  // The tool definitions are repeated in every request of the turn, including those sent after
  // tool results.
  for (const auto& body : sent) EXPECT_EQ(body["tools"].size(), 12u);
}

// A failing tool does not end the exchange. The first call names a function that does not exist,
// the second a known one without its required argument. Each gets its own tool message with
// success false, and the model then answers normally.
TEST_F(Provider, AFailedToolReachesTheModelAsAFailure) {
  openai_->push(tool_calls_answer({{"c1", "delete_emails", R"({"email_ids":["m-1"]})"}, {"c2", "get_email_thread", "{}"}}));
  openai_->push(openai_answer("Nie mogę usuwać."));
  auto answer = exchange(openai_config(), simple_messages());
  ASSERT_TRUE(answer) << answer.error();
  const auto sent = bodies(*openai_);
  const json& messages = sent[1]["messages"];
  EXPECT_EQ(messages[3]["content"], R"({"error":"Unknown function: delete_emails","success":false})");
  EXPECT_EQ(messages[4]["content"], R"({"error":"email_id is required","success":false})");
  ASSERT_EQ(answer->results.size(), 2u);
  EXPECT_FALSE(answer->results[0].success);
  // A failed call leaves the result value null in the returned list. The error object seen above
  // exists only in the message for the model.
  EXPECT_TRUE(answer->results[0].result.is_null());
}

// The model asks for a tool every time, so only the cap can end the turn. Reaching it counts as a
// success with a partial text, not as a failure.
TEST_F(Provider, TheFifthAnswerWithToolCallsEndsTheTurnWithWhatWasDone) {
  save(mail("m-1", "Raport", "tygodniowy"));
  std::atomic<int> asked{0};
  openai_->set_handler([&](const peers::RecordedRequest&) {
    ++asked;
    // The counter has already been raised here, so only the fifth answer has text. The returned
    // text opening with it shows that the last model message is the one quoted.
    return tool_calls_answer({{"c", "search_emails", R"({"query":"Raport"})"}}, asked == 5 ? "Szukam dalej" : "");
  });
  auto answer = exchange(openai_config(), simple_messages());
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(openai_->requests().size(), 5u);
  // Five answers with one call each give five results, so the calls of the fifth answer are still
  // run before the turn stops.
  EXPECT_EQ(answer->results.size(), 5u);
  EXPECT_TRUE(answer->text.starts_with("Szukam dalej\n\nI had to stop before finishing this request (" +
                                       std::string(kMaxIterationsReached) + ")."))
      << answer->text;
  // After the model's text and the reason comes a summary of the calls made. Only its first entry
  // is pinned here.
  EXPECT_NE(answer->text.find("Operations completed:\n\n\u2705 search_emails\n"), std::string::npos) << answer->text;
}

// No tool has run yet in these cases, so a broken tool call fails the whole exchange. An answer
// that merely lacks usable text, such as {} or content 5, is accepted and gets the fixed fallback
// text.
TEST_F(Provider, MalformedAnswers) {
  struct Case {
    const char* label;
    FakeAnswer answer;
    std::string error_start;  // empty: not a failure
    // Compared only when error_start is empty, so the failing cases leave it blank.
    std::string text;
  } cases[] = {
      {"no name", json_answer({{"choices", {{{"message", {{"tool_calls", {{{"id", "x"}, {"function", {{"arguments", "{}"}}}}}}}}}}}}),
       "Missing function name", ""},
      {"name not a text",
       json_answer({{"choices", {{{"message", {{"tool_calls", {{{"function", {{"name", 5}, {"arguments", "{}"}}}}}}}}}}}}),
       "Missing function name", ""},
      {"arguments an object",
       json_answer({{"choices",
                     {{{"message", {{"tool_calls", {{{"function", {{"name", "search_emails"}, {"arguments", json::object()}}}}}}}}}}}}),
       "Missing function arguments", ""},
      {"arguments empty", tool_calls_answer({{"c", "search_emails", ""}}), "[json.exception.parse_error", ""},
      {"empty object", json_answer(json::object()), "", std::string(kNoAnswerOpenAI)},
      {"content not a text", json_answer({{"choices", {{{"message", {{"content", 5}}}}}}}), "", std::string(kNoAnswerOpenAI)},
      {"not JSON", FakeAnswer{200, "<html>", "text/html"}, "error decoding response body: ", ""},
  };
  for (auto& c : cases) {
    const std::size_t before = openai_->requests().size();
    openai_->push(c.answer);
    auto answer = exchange(openai_config(), simple_messages());
    // One request per case, failed or not: a malformed answer is not asked for again.
    EXPECT_EQ(openai_->requests().size(), before + 1) << c.label;
    if (c.error_start.empty()) {
      ASSERT_TRUE(answer) << c.label << ": " << answer.error();
      EXPECT_EQ(answer->text, c.text) << c.label;
    } else {
      ASSERT_FALSE(answer) << c.label;
      // Only the start is compared, because what follows may contain the JSON library's own
      // wording.
      EXPECT_TRUE(answer.error().starts_with(c.error_start)) << c.label << ": " << answer.error();
    }
  }
}

// The counterpart of MalformedAnswers: once a tool has run, the same kind of broken answer gives a
// success that reports the work done, so earlier effects are not hidden behind an error.
TEST_F(Provider, AMalformedAnswerAfterToolsRanEndsWithWhatWasDone) {
  save(mail("m-1", "Raport", "tygodniowy"));
  openai_->push(tool_calls_answer({{"c1", "search_emails", R"({"query":""})"}}));
  // The second answer's first call is sound, its second is not: neither runs.
  openai_->push(tool_calls_answer({{"c2", "mark_emails_as_read", R"({"email_ids":["m-1"]})"}, {"c3", "x", "{oops"}},
                                  "Oznaczam"));
  auto answer = exchange(openai_config(), simple_messages());
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE(answer->text.starts_with("Oznaczam\n\nI had to stop before finishing this request ([json.exception"))
      << answer->text;
  ASSERT_EQ(answer->results.size(), 1u);
  // Still unread, although the marking call came first in its answer. The arguments of every call
  // in an answer must therefore be parsed before the first of them runs.
  EXPECT_EQ(cell("SELECT unread FROM mails WHERE id = 'm-1'"), "1");
}

// Unlike a missing name, a missing id is tolerated. The tool message still carries the
// tool_call_id key, with an empty text as its value.
TEST_F(Provider, ACallWithoutIdIsAnsweredWithAnEmptyId) {
  openai_->push(json_answer(
      {{"choices", {{{"message", {{"tool_calls", {{{"function", {{"name", "suggest_spam_emails"}, {"arguments", "{}"}}}}}}}}}}}}));
  openai_->push(openai_answer("ok"));
  ASSERT_TRUE(exchange(openai_config(), simple_messages()));
  EXPECT_EQ(bodies(*openai_)[1]["messages"][3]["tool_call_id"], "");
}

TEST_F(Provider, HttpErrorsWithTheirTexts) {
  // Longer than the 2000 characters of body kept in an error text, so the expected text ends with
  // the cut mark.
  const std::string long_body = std::string(2500, 'e');
  struct Case {
    const char* label;
    bool ollama;
    FakeAnswer answer;
    // The error names the provider, the status code with its reason phrase, and then the body as
    // received. A JSON body is quoted whole, not unpacked.
    std::string error;
  } cases[] = {
      {"unauthorized", false, FakeAnswer{401, R"({"error":"bad key"})"},
       R"(OpenAI API error (401 Unauthorized): {"error":"bad key"})"},
      {"long body cut", false, FakeAnswer{500, long_body},
       "OpenAI API error (500 Internal Server Error): " + std::string(2000, 'e') + "..."},
      {"rate limit", false, FakeAnswer{429, "slow down"}, "OpenAI API error (429 Too Many Requests): slow down"},
      {"ollama not found", true, FakeAnswer{404, R"({"error":"model 'x' not found"})"},
       R"(Ollama API error (404 Not Found): {"error":"model 'x' not found"})"},
      {"ollama unavailable", true, FakeAnswer{503, "busy"}, "Ollama API error (503 Service Unavailable): busy"},
  };
  for (auto& c : cases) {
    (c.ollama ? *ollama_ : *openai_).push(c.answer);
    auto answer = exchange(c.ollama ? ollama_config() : openai_config(), simple_messages());
    ASSERT_FALSE(answer) << c.label;
    EXPECT_EQ(answer.error(), c.error) << c.label;
  }
  // An Ollama answer without text content is an answer all the same.
  ollama_->push(json_answer({{"message", {{"role", "assistant"}}}}));
  auto empty = exchange(ollama_config(), simple_messages());
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->text, std::string(kNoAnswerOllama));
}

TEST_F(Provider, AProviderThatNeverAnswersEndsWithTheTimeOutText) {
  for (bool ollama : {false, true}) {
    FakeAnswer silent;
    silent.never_answer = true;
    (ollama ? *ollama_ : *openai_).push(silent);
    OpenAIConfig config = ollama ? ollama_config() : openai_config();
    // Shortens the limit for the whole exchange so that each provider costs the test about one
    // second.
    config.limits.total = std::chrono::milliseconds(1000);
    const auto start = std::chrono::steady_clock::now();
    auto answer = exchange(config, simple_messages());
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(answer);
    EXPECT_NE(answer.error().find("timed out"), std::string::npos) << answer.error();
    // The lower bound shows that the failure came from waiting and not from a connection refused
    // at once; 900 against a limit of 1000 leaves room for timer tolerance. The upper bound is
    // loose for slow machines.
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_LT(took, std::chrono::seconds(10));
  }
}

// Three grounds for refusal: no key, a key whose line break would end the header line early, and a
// base address the key may not be sent to. Each is decided before anything goes out.
TEST_F(Provider, KeysThatCannotBeSentAreRefusedBeforeAnyRequest) {
  struct Case {
    std::string key;
    std::string base_url;
    std::string error_start;
  } cases[] = {
      {"", "", "OpenAI API key not configured"},
      {"sk-abc\r\nX-Injected: 1", "", "OpenAI API key is not valid"},
      {"sk-abc", "http://192.0.2.10/v1/chat/completions", "odmowa wysłania klucza API"},
  };
  for (const auto& c : cases) {
    OpenAIConfig config = openai_config();
    config.api_key = c.key;
    // An empty base_url in a case means that the address from the fixture's config stays in use.
    if (!c.base_url.empty()) config.base_url = c.base_url;
    auto answer = exchange(config, simple_messages());
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().starts_with(c.error_start)) << answer.error();
    // An error text must not repeat the key, since it can end up in front of the user or in a log.
    EXPECT_EQ(answer.error().find("sk-abc"), std::string::npos);
  }
  EXPECT_TRUE(openai_->requests().empty());
  // A provider name in capitals is not Ollama: it takes the OpenAI road and needs the key.
  OpenAIConfig capital = ollama_config();
  // The provider name is compared with regard to case. The Ollama config carries no key, so
  // landing on the OpenAI side shows up as the missing-key error.
  capital.provider = "Ollama";
  auto answer = exchange(capital, simple_messages());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "OpenAI API key not configured");
  EXPECT_TRUE(ollama_->requests().empty());
}

}  // namespace
}  // namespace velmora::ai_assistant
