// The tables of credential mails: the shared table (tests/fixtures/credentials/cases.json), which the
// page's detector reads too, and the corpora of credential mail and of ordinary mail that resembles it.
// Every case is blocked or left alone as its table says, but for the few a corpus lists as known misses,
// each with why; and the measured figures of each corpus hold.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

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

// --- the corpora -------------------------------------------------------------------------------------

// A corpus and what the detector is known to get wrong on it, each case with why; and its measured
// figures: how many of its credential mails are blocked, how many of its ordinary mails are flagged.
struct Corpus {
  const char* file;
  std::map<std::string, const char*> known_wrong;
  int credential_mails, blocked, ordinary_mails, flagged;
};
void PrintTo(const Corpus& c, std::ostream* os) { *os << c.file; }

const Corpus kTuning{
    "corpus_tune.json",
    {{"en_booking_confirmation_number",
      "\"PIN: available in the app\" is a floor pattern's match (a PIN word, a colon, four letters and more)"}},
    101, 101, 101, 1};

// The held-out corpus, written by someone who never saw the detector; measured once, as it stands.
const Corpus kHeldOut{"heldout.json",
                      {
     {"en_api_docs_placeholder_key",
      "flagged: \"Authorization: Bearer YOUR_SECRET_KEY\" is a floor pattern's match; a placeholder is not told from a key"},
     {"en_backup_codes_html_two_column_table",
      "missed: grouped codes one per table cell, the code words a paragraph above; the list rule wants them on lines under the word"},
     {"en_colleague_password_same_as_before",
      "flagged: a password word with a value-shaped word after it in a colleague's reply"},
     {"en_database_url_with_password",
      "missed: a password inside a connection URL (user:password@host); no rule reads URL credentials"},
     {"en_door_code_office",
      "missed: \"door code ... is 4471#\": the trailing # makes the value no code shape"},
     {"en_hotel_confirmation_code",
      "flagged: \"Confirmation code: 4KQ9PZ\": a mixed code after a code word, read as a sign-in code"},
     {"en_login_pin_four_digits",
      "missed: the PIN more than the window of words after the PIN word (\"the PIN to sign in to the ... app on your phone: 5829\")"},
     {"en_newsletter_strong_password_tips",
      "flagged: a password word with a colon-separated word after it in advice text, a floor pattern's match"},
     {"en_otp_letters_only",
      "missed: a code of capital letters only (QXTRMV): letters-only values are read as words"},
     {"en_password_changed_notice",
      "flagged: \"reset your password\" is read as the reset wording"},
     {"en_password_shared_drive_just_so_you_have_it",
      "missed: the value more words after the password word than the window (\"password for the shared drive, just so you have it: ...\")"},
     {"en_pw_short_form_without_colon",
      "missed: the short form \"pw\" with no colon or equals sign before its value; short forms need a label separator"},
     {"pl_dokumentacja_api_placeholder_tokenu",
      "flagged: \"Authorization: Bearer TWOJ_KLUCZ_TAJNY\" is a floor pattern's match"},
     {"pl_haslo_do_archiwum_w_nazwie_zalacznika",
      "missed: no value in the text at all: the password is said to be in an attachment's name"},
     {"pl_haslo_krzyzowki_rozwiazanie",
      "flagged: a crossword's answer after \"haslo ... brzmialo:\""},
     {"pl_haslo_sms_do_dyspozycji",
      "missed: the value more words after \"Haslo SMS\" than the window, past a date and a parenthesis"},
     {"pl_haslo_zostalo_zmienione",
      "flagged: \"zresetuj haslo\" is read as the reset wording"},
     {"pl_informacje_o_wydaniu_wersja_i_sumy_kontrolne",
      "flagged: checksums near the words \"klucz\" and \"token\" in release notes"},
     {"pl_kod_bledu_w_zgloszeniu_serwisowym",
      "flagged: \"kod diagnostyczny 2000-0142\": an error code is read as a code"},
     {"pl_kod_do_drzwi_biura",
      "missed: \"Kod do drzwi ...: 2580#\": the trailing # makes the value no code shape"},
     {"pl_kody_odzyskiwania_tabela_html",
      "missed: recovery codes one per table cell, the code word a paragraph above"},
     {"pl_porady_silne_haslo_newsletter",
      "flagged: a password word with a value-shaped word after it in advice text"},
     {"pl_przyklad_slabego_hasla_w_artykule",
      "flagged: quoted example passwords in an article"},
     {"pl_zalacznik_polityka_hasel",
      "flagged: a password word and a value-shaped word in an attachment's name or the policy text"}},
                      121, 110, 116, 13};

const std::vector<Corpus>& corpora() {
  static const std::vector<Corpus> all{kTuning, kHeldOut};
  return all;
}

struct CorpusCase {
  Case c;
  const char* known_wrong;
};
void PrintTo(const CorpusCase& c, std::ostream* os) { *os << c.c.name << " (" << c.c.where << ")"; }

std::vector<CorpusCase> corpus_cases(const Corpus& corpus) {
  std::vector<CorpusCase> out;
  for (auto& c : load_credential_cases(corpus.file)) {
    const auto known = corpus.known_wrong.find(c.name);
    out.push_back({std::move(c), known == corpus.known_wrong.end() ? nullptr : known->second});
  }
  return out;
}

class CorpusCaseTest : public ::testing::TestWithParam<CorpusCase> {};

// A case the corpus lists as known wrong is held to that too: once it is right, the list must say so.
TEST_P(CorpusCaseTest, BlockedAsTheCorpusSays) {
  const auto& [c, known_wrong] = GetParam();
  if (known_wrong) EXPECT_NE(is_ai_sensitive_mail(c.mail), c.blocked) << "listed as known wrong: " << known_wrong;
  else EXPECT_EQ(is_ai_sensitive_mail(c.mail), c.blocked);
}

INSTANTIATE_TEST_SUITE_P(Tuning, CorpusCaseTest, ::testing::ValuesIn(corpus_cases(kTuning)),
                         [](const ::testing::TestParamInfo<CorpusCase>& info) { return info.param.c.name; });
INSTANTIATE_TEST_SUITE_P(HeldOut, CorpusCaseTest, ::testing::ValuesIn(corpus_cases(kHeldOut)),
                         [](const ::testing::TestParamInfo<CorpusCase>& info) { return info.param.c.name; });

class MeasuredFigures : public ::testing::TestWithParam<Corpus> {};

// The figures the notes report hold: no fewer credential mails blocked, no more ordinary mails
// flagged, on a corpus of the reported size.
TEST_P(MeasuredFigures, HoldOnTheCorpus) {
  const Corpus& corpus = GetParam();
  const auto cases = load_credential_cases(corpus.file);
  ASSERT_FALSE(cases.empty()) << corpus.file;
  int credential = 0, blocked = 0, ordinary = 0, flagged = 0;
  for (const auto& c : cases) {
    const bool verdict = is_ai_sensitive_mail(c.mail);
    if (c.blocked) credential += 1, blocked += verdict;
    else ordinary += 1, flagged += verdict;
  }
  EXPECT_EQ(credential, corpus.credential_mails);
  EXPECT_EQ(ordinary, corpus.ordinary_mails);
  EXPECT_GE(blocked, corpus.blocked) << "credential mails blocked, of " << credential;
  EXPECT_LE(flagged, corpus.flagged) << "ordinary mails flagged, of " << ordinary;
}

INSTANTIATE_TEST_SUITE_P(Corpora, MeasuredFigures, ::testing::ValuesIn(corpora()),
                         [](const ::testing::TestParamInfo<Corpus>& info) {
                           std::string name = info.param.file;
                           return name.substr(0, name.find('.'));
                         });

}  // namespace
}  // namespace velmora
