/*
 * Runs a table of sender and subject pairs through the rule-based classifier and compares each
 * verdict with the expected one. A row becomes a MailRecord with just those two fields filled in,
 * so the verdict depends on nothing else the test sets. The result has three outcomes: "human",
 * "automated", or an empty optional when the rules cannot decide. That third outcome is a valid
 * answer and has rows of its own.
 */
#include "classify/classifier.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace velmora {
namespace {

struct RuleCase {
  const char* name;
  std::string from;
  std::string subject;
  std::optional<std::string> expected;
};
// gtest finds this through the argument's namespace and prints the row's name when a case fails.
// The instantiation passes no name generator, so the tests themselves are just numbered, as in
// Mails/Rules.Verdict/0.
void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.name; }

class Rules : public ::testing::TestWithParam<RuleCase> {};

TEST_P(Rules, Verdict) {
  MailRecord mail;
  mail.from_email = GetParam().from;
  mail.subject = GetParam().subject;
  EXPECT_EQ(MailClassifier::classify(mail), GetParam().expected);
}

const std::optional<std::string> kHuman = "human", kAutomated = "automated", kNone = std::nullopt;

INSTANTIATE_TEST_SUITE_P(
    Mails, Rules,
    ::testing::Values(
        RuleCase{"noreply_sender", "noreply@shop.example", "Hello", kAutomated},
        RuleCase{"newsletter_mixed_case", "NewsLetter@Shop.Example", "Hello", kAutomated},
        RuleCase{"notifications_in_display_name_form", "Site <notifications@site.example>", "x", kAutomated},
        RuleCase{"mailer_daemon", "MAILER-DAEMON@mx.example", "Undelivered", kAutomated},
        RuleCase{"social_network_domain", "update@facebookmail.com", "x", kAutomated},
        RuleCase{"cloud_bulk_domain", "bounce@eu-west-1.amazonses.com", "x", kAutomated},
        RuleCase{"transactional_domain", "x@em123.sendgrid.net", "x", kAutomated},
        RuleCase{"newsletter_service_domain", "bounce@mail12.mcsv.net", "x", kAutomated},
        RuleCase{"automated_sender_beats_reply_prefix", "noreply@a.example", "Re: hi", kAutomated},
        RuleCase{"forward_with_invoice_is_automated", "anna@firma.pl", "Fwd: Invoice 12", kAutomated},
        RuleCase{"receipt_subject", "Shop <shop@shop.example>", "Your RECEIPT", kAutomated},
        RuleCase{"password_reset_subject", "x y", "Password Reset requested", kAutomated},
        RuleCase{"unsubscribe_subject", "x y", "how to unsubscribe", kAutomated},
        RuleCase{"automated_tag_subject", "x y", "[Automated] build", kAutomated},
        RuleCase{"bare_address_is_human", "anna.nowak@firma.pl", "Spotkanie", kHuman},
        RuleCase{"bare_address_upper_case_is_human", "Anna.Nowak@Firma.COM", "Spotkanie", kHuman},
        RuleCase{"four_letter_label", "a_b-c@x.info", "", kHuman},
        RuleCase{"five_letter_label_undecided", "anna@firma.email", "Spotkanie", kNone},
        RuleCase{"five_letter_label_with_reply", "anna@firma.email", "Re: Spotkanie", kHuman},
        RuleCase{"display_name_undecided", "Anna <anna@firma.pl>", "Spotkanie", kNone},
        RuleCase{"display_name_with_forward", "Anna <anna@firma.pl>", "FWD: notatki", kHuman},
        RuleCase{"polish_reply_prefix_upper", "Anna <anna@firma.pl>", "ODP: pytanie", kHuman},
        RuleCase{"reply_prefix_mixed_case", "Anna <anna@firma.pl>", "rE: pytanie", kHuman},
        RuleCase{"reply_after_blank_undecided", "Anna <anna@firma.pl>", " Re: pytanie", kNone},
        RuleCase{"blank_before_colon_undecided", "Anna <anna@firma.pl>", "Re : pytanie", kNone},
        RuleCase{"trailing_newline_breaks_address", "anna@firma.pl\n", "x", kNone},
        RuleCase{"non_ascii_local_part_undecided", "żaneta@firma.pl", "x", kNone},
        RuleCase{"unicode_lowercasing_of_subject", "x y", "RECEİPT", kNone},  // İ lower-cases to i + dot
        RuleCase{"unicode_upper_invoice", "x y", "ＩＮＶＯＩＣＥ", kNone},       // full-width stays apart
        RuleCase{"capital_sharp_s_lowers", "x y", "Re: STRAẞE", kHuman},
        RuleCase{"invalid_utf8_sender", "\xff\xfe@x.pl", "x", kNone},
        RuleCase{"invalid_utf8_subject_with_prefix", "\xff", "re:\xc3", kHuman},
        RuleCase{"empty_fields", "", "", kNone}));

}  // namespace
}  // namespace velmora
