// The shared table of credential mails (tests/fixtures/credentials/cases.json), which the page's
// detector reads too: every case blocked or left alone as the table says.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "classify/classifier.h"

namespace velmora {
namespace {

struct Case {
  std::string name, where;
  MailRecord mail;
  bool blocked = false;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name << " (" << c.where << ")"; }

// A field is a text, or a list of lines that a mail joins with CR LF.
std::string field(const nlohmann::json& mail, const char* key) {
  if (!mail.contains(key)) return {};
  const auto& v = mail.at(key);
  if (v.is_string()) return v.get<std::string>();
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? "\r\n" : "") + v.at(i).get<std::string>();
  return out;
}

std::vector<Case> load() {
  std::ifstream in(VELMORA_FIXTURES "/credentials/cases.json");
  auto doc = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
  std::vector<Case> cases;
  if (doc.is_discarded()) return cases;
  for (const auto& c : doc.at("cases")) {
    Case k;
    k.name = c.at("name").get<std::string>();
    k.where = c.at("where").get<std::string>();
    const auto& m = c.at("mail");
    k.mail.subject = field(m, "subject");
    k.mail.from_email = field(m, "from_email");
    k.mail.to_email = field(m, "to_email");
    k.mail.preview = field(m, "preview");
    k.mail.content = field(m, "content");
    k.blocked = c.at("blocked").get<bool>();
    cases.push_back(std::move(k));
  }
  return cases;
}

TEST(CredentialCases, TableIsReadAndBalanced) {
  const auto cases = load();
  int positives = 0, negatives = 0;
  for (const auto& c : cases) (c.blocked ? positives : negatives) += 1;
  EXPECT_GE(positives, 20);
  EXPECT_GE(negatives, 10);
}

class CredentialCase : public ::testing::TestWithParam<Case> {};

TEST_P(CredentialCase, BlockedAsTheTableSays) {
  EXPECT_EQ(is_ai_sensitive_mail(GetParam().mail), GetParam().blocked);
}

INSTANTIATE_TEST_SUITE_P(Table, CredentialCase, ::testing::ValuesIn(load()),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
}  // namespace velmora
