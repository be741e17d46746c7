// The shared table of credential mails (tests/fixtures/credentials/cases.json), which the page's
// detector reads too: every case blocked or left alone as the table says.
#include <gtest/gtest.h>

#include "classify/classifier.h"
#include "support/credential_cases.h"

namespace velmora {
namespace {

using Case = testing::CredentialCase;
using testing::load_credential_cases;

TEST(CredentialCases, TableIsReadAndBalanced) {
  const auto cases = load_credential_cases();
  int positives = 0, negatives = 0;
  for (const auto& c : cases) (c.blocked ? positives : negatives) += 1;
  EXPECT_GE(positives, 20);
  EXPECT_GE(negatives, 10);
}

class CredentialCase : public ::testing::TestWithParam<Case> {};

TEST_P(CredentialCase, BlockedAsTheTableSays) {
  EXPECT_EQ(is_ai_sensitive_mail(GetParam().mail), GetParam().blocked);
}

INSTANTIATE_TEST_SUITE_P(Table, CredentialCase, ::testing::ValuesIn(load_credential_cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
}  // namespace velmora
