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

INSTANTIATE_TEST_SUITE_P(Tables, DetectorAgreement,
                         ::testing::Values("cases.json", "corpus_tune.json", "heldout.json", "heldout2.json",
                                           "heldout3.json", "heldout4.json", "heldout5.json"),
                         [](const auto& info) {
                           std::string n = info.param;
                           return n.substr(0, n.find('.'));
                         });

}  // namespace
}  // namespace velmora
