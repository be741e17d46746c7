// The system prompt of a turn: the short one for Ollama byte for byte, the long one's placeholders in
// their order, its defaults and its local time.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <regex>
#include <sstream>

#include "ai_assistant/context_builder.h"
#include "ai_assistant/prompts/system_prompts.h"

namespace velmora::ai_assistant {
namespace {

// getline drops the line breaks, and a final break adds no empty element: "\na\nb\n" gives "",
// "a", "b". That leading empty element is what lets line() use a 1-based number as the index.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string line; std::getline(ss, line);) out.push_back(line);
  return out;
}

// Line n (1-based) of the long template; the text begins with a line break.
std::string line(const std::string& prompt, std::size_t n) { return lines_of(prompt).at(n); }

TEST(SystemPrompt, OllamaGetsTheShortPromptWhateverTheContext) {
  AIContext c = AIContext::new_("me@example.com").with_mailbox("Spam").with_selected_email("m-1");
  c.provider = "ollama";
  EXPECT_EQ(ContextBuilder::build_system_prompt(c),
            "\nYou are Vellmora AI Assistant. Help users manage emails efficiently.\n"
            "Use provided tools to search, organize, and take actions on emails.\n"
            "Be concise, confirm destructive actions, format responses with markdown.\n");
  // The provider is compared with its case: "Ollama" is not "ollama" and gets the long prompt.
  c.provider = "Ollama";
  EXPECT_TRUE(ContextBuilder::build_system_prompt(c).starts_with(
      "\nYou are Vellmora AI Assistant, an intelligent email management assistant"));
}

TEST(SystemPrompt, TheLongPromptHasItsLinesAndFillsTheContext) {
  const std::string text(prompts::system_prompt_template());
  ASSERT_TRUE(text.starts_with("\n") && text.ends_with("at all times\n"));
  EXPECT_EQ(lines_of(text).size(), 183u);  // the leading empty line and 182 lines
  EXPECT_EQ(line(text, 15), "1. **create_new_email** \u2013 Creates a new email draft.");
  EXPECT_EQ(line(text, 84), "[EMAIL_DRAFT]");
  EXPECT_EQ(line(text, 87), "TRE\u015a\u0106:");
  // Six bytes, not characters: U+26A0 and U+FE0F take three bytes each in UTF-8.
  EXPECT_EQ(line(text, 172).substr(0, 6), "\u26a0\ufe0f");

  // A context with nothing set: the mailbox and the selected mail get a fallback word, while the
  // address stays empty.
  const AIContext defaults;
  const std::string filled = ContextBuilder::build_system_prompt(defaults);
  EXPECT_EQ(line(filled, 108), "- User email: ");
  EXPECT_EQ(line(filled, 109), "- Current mailbox: Inbox");
  EXPECT_EQ(line(filled, 110), "- Currently selected email: None");
  EXPECT_EQ(line(filled, 111), "- User timezone: UTC");

  // An empty mailbox is a value of its own and stays empty; only an absent one becomes "Inbox".
  AIContext c = AIContext::new_("me@example.com").with_mailbox("").with_selected_email("mail-7").with_timezone("Europe/Warsaw");
  const std::string p = ContextBuilder::build_system_prompt(c);
  EXPECT_EQ(line(p, 108), "- User email: me@example.com");
  EXPECT_EQ(line(p, 109), "- Current mailbox: ");
  EXPECT_EQ(line(p, 110), "- Currently selected email: mail-7");
  EXPECT_EQ(line(p, 111), "- User timezone: Europe/Warsaw");
}

// The address is filled in before the mailbox. A {current_mailbox} inside the address is therefore
// replaced in the later step, giving "xbox{user_email}y", while the {user_email} that the mailbox
// brings in stays as text because its step is over.
TEST(SystemPrompt, PlaceholdersAreFilledOneAfterTheOther) {
  const std::string p = prompts::build_system_prompt_with_context("x{current_mailbox}y", std::string("box{user_email}"),
                                                                  std::nullopt, "UTC");
  EXPECT_EQ(line(p, 108), "- User email: xbox{user_email}y");
  EXPECT_EQ(line(p, 109), "- Current mailbox: box{user_email}");
}

TEST(SystemPrompt, TheTimeIsLocalWithItsOffsetWhateverTheTimeZoneField) {
  const char* old = getenv("TZ");
  // Copied because setenv may invalidate the pointer that getenv returned.
  const std::string saved = old ? old : "";
  // POSIX counts offsets westwards, so "<+01>-1" is a zone named +01 that lies one hour ahead of
  // UTC.
  setenv("TZ", "<+01>-1", 1);
  tzset();
  const std::string p = ContextBuilder::build_system_prompt(AIContext::new_("me@example.com"));
  // Put back before the checks, and unset if it was unset before, so that other tests in the
  // process keep their zone.
  if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
  // The zone's label comes from the context and stays UTC although the clock line below carries
  // +01:00.
  EXPECT_EQ(line(p, 111), "- User timezone: UTC");
  // The fraction may be missing or have exactly 3, 6 or 9 digits; the offset is required.
  const std::regex form(R"(- Current date/time: \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+01:00)");
  EXPECT_TRUE(std::regex_match(line(p, 112), form)) << line(p, 112);
}

TEST(SystemPrompt, TheContextRecordChains) {
  // Repeated setters replace: the second mailbox wins, and "k" ends as 2. The time zone and
  // provider are never set here, so their defaults show.
  AIContext c = AIContext::new_("a@b.pl").with_mailbox("one").with_mailbox("two").add_metadata("k", 1).add_metadata("k", 2);
  EXPECT_EQ(c.current_mailbox, "two");
  EXPECT_EQ(c.metadata.at("k"), 2);
  EXPECT_EQ(c.timezone, "UTC");
  EXPECT_EQ(c.provider, "openai");
}

}  // namespace
}  // namespace velmora::ai_assistant
