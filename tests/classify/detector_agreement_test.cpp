// The page's detector and this one decide the same, reason for reason, on every case of every table of
// credential mails: on each mail as it is stored and on each mail as the reader sees it (headers and
// text parts decoded). The page's detector runs under node.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "classify/classifier.h"
#include "support/credential_cases.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

json record(const MailRecord& m) {
  return {{"subject", m.subject}, {"from_email", m.from_email}, {"to_email", m.to_email}, {"preview", m.preview},
          {"content", m.content}};
}

// The page's reasons for each record, or a failure.
std::vector<std::vector<std::string>> page_reasons(const std::vector<MailRecord>& mails) {
  const fs::path in = fs::temp_directory_path() / ("velmora-agreement-" + std::to_string(::getpid()) + ".json");
  {
    json all = json::array();
    for (const auto& m : mails) all.push_back(record(m));
    std::ofstream(in) << all.dump(-1, ' ', false, json::error_handler_t::replace);
  }
  const std::string command = "node " VELMORA_SOURCE_DIR "/tests/classify/page_verdicts.mjs " + in.string();
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buf[65536];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
    EXPECT_EQ(::pclose(pipe), 0) << command;
  }
  fs::remove(in);
  const json parsed = json::parse(out, nullptr, false);
  if (!parsed.is_array() || parsed.size() != mails.size()) {
    ADD_FAILURE() << "the page's detector gave no answer for every record: " << out.substr(0, 500);
    return {};
  }
  return parsed.get<std::vector<std::vector<std::string>>>();
}

// Valid UTF-8 as the page holds its texts (the store hands the page nothing else).
MailRecord as_page_holds_it(MailRecord m) {
  for (std::string* f : {&m.subject, &m.from_email, &m.to_email, &m.preview, &m.content})
    *f = json(*f).dump(-1, ' ', false, json::error_handler_t::replace), *f = json::parse(*f).get<std::string>();
  return m;
}

class DetectorAgreement : public ::testing::TestWithParam<const char*> {};

TEST_P(DetectorAgreement, SameReasonsOnEveryCase) {
  const auto cases = testing::load_credential_cases(GetParam());
  if (cases.empty() && std::string(GetParam()) == "heldout.json") GTEST_SKIP() << "no held-out corpus here";
  ASSERT_FALSE(cases.empty()) << GetParam();
  std::vector<MailRecord> mails;
  std::vector<std::string> names;
  for (const auto& c : cases) {
    mails.push_back(as_page_holds_it(c.mail));
    names.push_back(c.name + " as stored");
    if (auto decoded = decoded_for_detection(c.mail, c.mail.content)) {
      mails.push_back(as_page_holds_it(*decoded));
      names.push_back(c.name + " decoded");
    }
  }
  const auto page = page_reasons(mails);
  ASSERT_EQ(page.size(), mails.size());
  for (std::size_t i = 0; i < mails.size(); ++i) EXPECT_EQ(credential_reasons(mails[i]), page[i]) << names[i];
}

// A long body is read only in stretches around its credential words: each case of the shared table, set
// in a long body between lines of ordinary text (a sign-in word now and then, and lines with no word at
// all), gets the same reasons as from the page's reading of the whole.
TEST(DetectorAgreement, SameReasonsInLongBodies) {
  std::string prose, bare;
  for (int i = 0; i < 150; ++i) {
    prose += i % 40 == 7 ? "Log in to the shop to see your orders.\n"
                         : "Dear reader, order 4000" + std::to_string(i) + " ships on 12.06.2024, thank you.\n";
    bare += i % 2 == 0 ? "-\n" : ":\n";
  }
  std::vector<MailRecord> mails;
  std::vector<std::string> names;
  for (const auto& c : testing::load_credential_cases()) {
    MailRecord m = as_page_holds_it(decoded_for_detection(c.mail, c.mail.content).value_or(c.mail));
    for (const auto& [filler, kind] : {std::pair{&prose, "prose"}, std::pair{&bare, "bare lines"}}) {
      MailRecord padded = m;
      padded.content = *filler + "\n" + m.content + "\n" + *filler;
      mails.push_back(padded);
      names.push_back(c.name + " between " + kind);
    }
  }
  const auto page = page_reasons(mails);
  ASSERT_EQ(page.size(), mails.size());
  for (std::size_t i = 0; i < mails.size(); ++i) EXPECT_EQ(credential_reasons(mails[i]), page[i]) << names[i];
}

// `text` with a quoted-printable soft line break after every `every` characters.
std::string soft_broken(const std::string& text, std::size_t every) {
  std::string out;
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    out += text[i];
    const bool char_ends = i + 1 == text.size() || (static_cast<unsigned char>(text[i + 1]) & 0xC0) != 0x80;
    if (char_ends && ++n % every == 0) out += "=\r\n";
  }
  return out;
}

// A text whose quoted-printable reading differs from it only late (a long body, then soft line breaks)
// is read again only from shortly before the first difference: each case of the shared table so broken
// after a long body (and followed by more, so that no junction of the scan text's parts reads it), and
// values whose pattern starts before that difference, get the page's reasons.
TEST(DetectorAgreement, SameReasonsWhereTheTextReadsDifferentlyLate) {
  std::string prose;
  for (int i = 0; i < 150; ++i)
    prose += i % 40 == 7 ? "Log in to the shop to see your orders.\n"
                         : "Dear reader, order 4000" + std::to_string(i) + " ships on 12.06.2024, thank you.\n";
  // More words and characters than a junction of two parts reads.
  const std::string after = prose.substr(0, 1200);
  struct Tail {
    const char* name;
    std::string text;
    std::vector<std::string> reasons;
  };
  const std::string words_between = "jan and then some ordinary words of a long sentence that goes on and on,";
  const std::vector<Tail> tails = {
      {"a value cut after its label", "Your password: hu=\r\nnter22 as agreed.", {"password-value"}},
      {"a value cut after a spaced label", "Your password   :   hu=\r\nnter22 as agreed.", {"password-value"}},
      {"a login pair cut in its password's value",
       "login: " + words_between + " password: Qw=\r\n3rty12", {"password-value", "credentials-pair"}},
      {"a code cut in its digits", "kod jednorazowy 12=\r\n3456 dla Jana", {"otp-code"}},
      {"a cut word that is no credential", "the weather is fi=\r\nne today", {}},
      // A tag's attribute the reader never shows: only the scan text's part with its tags read it.
      {"a value cut after its label in an attribute", "<p title=\"password: hu=\r\nnter22\">Hello</p>", {"password-value"}},
      {"a code cut in its digits in an attribute", "<p data-note=\"kod jednorazowy 12=\r\n3456\">Hello</p>", {"otp-code"}},
  };
  std::vector<MailRecord> mails;
  std::vector<std::string> names;
  std::vector<const Tail*> expected;
  for (const Tail& t : tails) {
    MailRecord m;
    m.content = prose + "\n" + t.text + "\n" + after;
    mails.push_back(m);
    names.push_back(t.name);
    expected.push_back(&t);
  }
  for (const auto& c : testing::load_credential_cases()) {
    MailRecord m = as_page_holds_it(decoded_for_detection(c.mail, c.mail.content).value_or(c.mail));
    for (std::size_t every : {3, 17}) {
      MailRecord broken = m;
      broken.content = prose + "\n" + soft_broken(m.content, every) + "\n" + after;
      mails.push_back(broken);
      names.push_back(c.name + " broken every " + std::to_string(every));
      expected.push_back(nullptr);
    }
  }
  const auto page = page_reasons(mails);
  ASSERT_EQ(page.size(), mails.size());
  for (std::size_t i = 0; i < mails.size(); ++i) {
    const auto ours = credential_reasons(mails[i]);
    EXPECT_EQ(ours, page[i]) << names[i];
    if (expected[i]) {
      EXPECT_EQ(ours, expected[i]->reasons) << names[i];
      EXPECT_EQ(is_ai_sensitive_mail(mails[i]), !expected[i]->reasons.empty()) << names[i];
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Tables, DetectorAgreement,
                         ::testing::Values("cases.json", "corpus_tune.json", "heldout.json", "heldout2.json",
                                           "heldout3.json", "heldout4.json", "heldout5.json", "heldout6.json",
                                           "heldout7.json", "heldout8.json", "heldout9.json"),
                         [](const auto& info) {
                           std::string n = info.param;
                           return n.substr(0, n.find('.'));
                         });

}  // namespace
}  // namespace velmora
