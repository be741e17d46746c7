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
      "flagged by the floor: \"PIN: available in the app\" is the PIN pattern's match (a PIN word, a colon, four "
      "letters and more)"}},
    101, 101, 101, 1};

// The first held-out corpus, written by someone who never saw the detector. Measured once as it stood
// (110 of 121 credential mails blocked, 13 of 116 ordinary mails flagged); its misses and false flags
// were then studied by kind and the reading mended, so it is tuning material now. What is left is the
// floor's: the seven base patterns flag these look-alikes and stay as they are.
const Corpus kHeldOut{
    "heldout.json",
    {{"en_api_docs_placeholder_key",
      "flagged by the floor: \"Authorization: Bearer YOUR_SECRET_KEY\" is the authorization header pattern's match; "
      "a placeholder is not told from a token"},
     {"en_colleague_password_same_as_before",
      "flagged by the floor: \"Password: same as the old one\" is the password pattern's match (a word of four "
      "letters after the colon)"},
     {"pl_dokumentacja_api_placeholder_tokenu",
      "flagged by the floor: \"Authorization: Bearer TWOJ_KLUCZ_TAJNY\" is the authorization header pattern's match"}},
    121, 121, 116, 3};

// The second held-out corpus, by the same hand as the first. Measured once as it stood (121 of 131
// credential mails blocked, 13 of 134 ordinary mails flagged), then studied by kind as the first was.
// What is left is the floor's.
const Corpus kHeldOut2{
    "heldout2.json",
    {{"en_meeting_invite_with_meeting_id_and_passcode",
      "flagged by the floor: \"Passcode: 604812\" is the password pattern's match; a meeting's passcode is a code "
      "with its word, and when in doubt the guard flags"},
     {"en_masked_password_in_account_summary",
      "flagged by the floor: \"Password: **********\" is the password pattern's match (any four characters after "
      "the colon), and the e-mail line above it makes the credentials-pair pattern's match"},
     {"en_username_reminder_only",
      "flagged by the floor: the words \"reset password\" are the reset pattern's match"},
     {"en_quoted_reply_about_password_no_password",
      "flagged by the floor: the words \"temporary password\" are the reset pattern's match, though the reply says "
      "it will be given over the phone"},
     {"pl_konfiguracja_z_zaslepkami",
      "flagged by the floor: \"API_KEY = TWOJ_KLUCZ_API\" is the API key pattern's match; a placeholder is not told "
      "from a key"},
     {"pl_haslo_zamaskowane_gwiazdkami",
      "flagged by the floor: \"Hasło: ••••••••••\" is the password pattern's match"}},
    131, 131, 134, 6};

// The third held-out corpus, by another hand that never saw the detector or the other corpora. Measured
// once as it stood (113 of 138 credential mails blocked, 2 of 137 ordinary mails flagged; the detector
// before the reading by kinds: 69 of 138 and 2 of 137), before any rule was tuned on it; tuning material
// since, and the figures below are those after the tuning. Its cases were not studied rule by rule: each
// is listed with a first reading of what the detector does not yet know.
const Corpus kHeldOut3{
    "heldout3.json",
    {{"en_backup_codes_numbered_attachment", "missed: the codes are in an attached file, which is not read"},
     {"en_card_pin_forwarded_letter",
      "missed: \"the PIN ... came today ... It's 7302\": the value is a sentence after its word"},
     {"en_pass_dictionary_word_family",
      "missed: \"the pass is sunflower all small letters\": a lower-case word with words after it"},
     {"en_private_key_attachment_pem", "missed: the key is in an attached file, which is not read"},
     {"en_reset_instructions_without_link",
      "flagged by the floor: the words \"reset your password\" are the reset pattern's match"},
     {"en_zip_password_separate_mail",
      "missed: \"opens with: Orchard#Tide7\": the password word is in the subject and a sentence before"},
     {"pl_dyskusja_o_polu_hasla",
      "flagged: a discussion of a password field's rules (\"7 znaków\") read as a password's value"},
     {"pl_has_skrot_kolega", "missed: \"has: Granit-Wodospad\": \"has\" is no short form of \"hasło\" here"},
     {"pl_kody_odzyskiwania_zalacznik", "missed: the codes are in an attached file, which is not read"}},
    138, 131, 137, 2};

// The fourth held-out corpus, by another hand that never saw the detector or the other corpora, written
// after the third was tuned on. Measured once as it stood, at the detector that landed with it: 101 of 122
// credential mails blocked, 6 of 115 ordinary mails flagged (the detector before the reading by kinds: 63
// of 122 and 3 of 115). Tuning material since: each wrong case was read for the kind it stands for and the
// kind built, on both sides; the figures below are those after. What is left, with why:
const Corpus kHeldOut4{
    "heldout4.json",
    {{"en_feature_spec_discussing_password_reset",
      "flagged by the floor: \"email exists. - Minimum password length goes up to 12\" is the credentials-pair "
      "pattern's match (an e-mail word, then a password word on the next line with four characters after it)"}},
    122, 122, 115, 1};

// The fifth held-out corpus, written by someone who never saw the detector. Measured once as it stood, at
// the detector as it was when the corpus came: 117 of 141 credential mails blocked, 8 of 139 ordinary
// mails flagged. Tuning material since: each wrong case was read for the kind it stands for and the kind
// built on both sides where a rule of its kind could be; the figures below are those after. What is left,
// with why (the floor's flags stay: its seven patterns and the scan text they read are kept as they are):
const Corpus kHeldOut5{
    "heldout5.json",
    {{"en_bcrypt_cost_discussion",
      "flagged by the floor: the body's last word \"login\" and, a line on where the scan text reads the mail "
      "a second time, the subject's \"password hashing\" are the credentials-pair pattern's match"},
     {"en_code_in_words_phone_note",
      "missed: \"seven four one, nine nine two\": an activation code written in words; not built: number words are "
      "ordinary prose, and a rule for them would be shaped by these two mails"},
     {"en_it_password_given_in_person",
      "flagged by the floor: \"temporary password\" is the reset pattern's match, and \"by email: your manager "
      "... your own password straight\" the credentials-pair pattern's, though the password is handed over in "
      "person"},
     {"en_masked_password_account_summary",
      "flagged by the floor in the decoded text: \"Password: ********\" is the password pattern's match, and "
      "with the e-mail line above it the credentials-pair pattern's"},
     {"en_password_expiry_policy",
      "flagged by the floor: the body's last word \"username\" and, a line on where the scan text reads the "
      "mail a second time, the subject's \"password expires\" are the credentials-pair pattern's match"},
     {"en_webinar_no_passcode_required",
      "flagged by the floor: \"Passcode: none needed\" is the password pattern's match (a word of four letters "
      "after the colon)"},
     {"pl_doladowanie_telefonu",
      "missed: \"Kod doładowania: 4471 0298 3315 602\": fifteen digits in groups, more than a code's ten and "
      "fewer than a key's sixteen; left: moving either limit for one row would be a row's rule"},
     {"pl_kod_slownie_od_taty",
      "missed: \"dziewięć, dwa, zero, sześć, jeden, cztery\": an activation code written in words; not built "
      "(as its English twin)"},
     {"pl_poradnik_przykladowy_sms",
      "flagged by the floor: \"Kod: 123456\" in the example of a genuine SMS that a fraud warning quotes is the "
      "one-time code pattern's match"},
     {"pl_router_dane_w_zalaczniku",
      "missed: the router's passwords are in an attached file (\"dane-routera.txt\"), which is not read (attached "
      "files are not read at all)"}},
    141, 137, 139, 6};

// The sixth held-out corpus, written by someone who never saw the detector. Measured once as it stood, at
// the detector as it was when the corpus came (after the fifth set's tuning): 107 of 137 credential mails
// blocked, 15 of 141 ordinary mails flagged. Tuning material since: each wrong case was read for the kind
// it stands for and the kind built on both sides where a rule of its kind could be; the figures below are
// those after. What is left, with why (the floor's flags stay: its seven patterns are kept as they are):
const Corpus kHeldOut6{
    "heldout6.json",
    {{"en_attachment_credentials_txt",
      "missed: the logins are in an attached file (\"logins.txt\"), which is not read (attached files are not read at "
      "all)"},
     {"en_attachment_ics_meeting_pin",
      "missed: \"participant PIN 71 93 228#\" is in an attached invitation (\"invite.ics\"), which is not read"},
     {"en_key_safe_code_in_words",
      "missed: \"the code is four-one-seven-two\": a key safe's code written in words; not built: number words are "
      "ordinary prose, and a rule for them would be shaped by these mails (as in the fifth set)"},
     {"en_subject_reset_request_received",
      "flagged by the floor: \"by email; use the Forgot password link\" is the credentials-pair pattern's match"},
     {"pl_kod_slownie_skrytka",
      "missed: \"kod: dwa-dziewięć-zero-cztery\": a key safe's code written in words (as its English twin)"},
     {"pl_potwierdzenie_zamowienia_kod",
      "flagged by the floor: \"kod 2026/03/448120\" in the subject, an order's number, is the one-time code "
      "pattern's match (the code word, then four digits)"},
     {"pl_temat_kod_naprawy",
      "flagged by the floor: \"Kod 3318\" in the subject, a repair job's number, is the one-time code pattern's "
      "match (the reading leaves a code word in a sentence about a repair)"},
     {"pl_temat_prosba_reset",
      "flagged by the floor: \"reset hasła\" in the subject of a support ticket's receipt is the reset pattern's "
      "match"},
     {"pl_test_fixture_losowe_haslo",
      "flagged by the floor: \"haslo = secrets.token_urlsafe(16)\" in code under discussion is the password "
      "pattern's match, and with \"uzytkownik(db):\" above it the credentials-pair pattern's (the reading takes a "
      "call of code for no value)"},
     {"pl_zalacznik_ics_pin",
      "missed: \"PIN uczestnika 44 81 902#\" is in an attached invitation (\"zaproszenie.ics\"), which is not read"},
     {"pl_zalacznik_loginy",
      "missed: the logins are in an attached file (\"dostepy.txt\"), which is not read"}},
    137, 131, 141, 5};

// The seventh held-out corpus, written by someone who never saw the detector. Measured once as it stood, at
// the detector as it was when the corpus came (after the sixth set's tuning): 130 of 148 credential mails
// blocked, 12 of 150 ordinary mails flagged (the detector on main then: 128 and 13). Tuning material since:
// each wrong case was read for the kind it stands for and the kind built on both sides where a rule of its
// kind could be; the figures below are those after. What is left, with why:
const Corpus kHeldOut7{
    "heldout7.json",
    {{"en_broker_security_key_reset",
      "missed: the only value is the link to enrol a new security device (\"/mfa/enrol?k=Hs9qT4mV2xL8rP1w\"); "
      "the key after \"k=\" is read as a link's token only where the link or the mail is about signing in, and "
      "neither \"mfa\" nor \"enrol\" in a path is a sign-in word of the table; not built: one mail's link words"},
     {"en_dev_env_example_placeholders",
      "flagged: \"DB_PASSWORD=changeme\" and \"STRIPE_SECRET=sk_test_your_key_here\" in an .env template are "
      "read as a password and a key (the floor's password and key patterns match them too); placeholders "
      "written as words are not told from values"},
     {"en_hotel_wifi_voucher",
      "missed: \"Voucher code: CRL-77Q2-M4XT\" for a hotel's Wi-Fi; a voucher's code is a shop's voucher to the "
      "reading (\"voucher\" stops a code word), and a Wi-Fi voucher is told from a shop's only by the network "
      "named above it"},
     {"en_meeting_invite_passcode_ics",
      "missed: the meeting's passcode is in an attached invitation (\"invite.ics\"), which is not read"},
     {"en_reply_thanks_quoted_wifi",
      "missed: the key safe's code and the Wi-Fi password are in the quoted message a thank-you answers (\"> "
      "The key safe by the porch is 0 8 1 5, and the Wi-Fi is HaleCottage / meadowlark22.\"); quoted text is "
      "read for a question answered, not for values of its own"},
     {"en_sailing_club_gate_code",
      "missed: \"The code for the slipway gate changes on 1 April to C 3 8 1 5\": the same sentence with \"3 8 "
      "1 5\" is read; a code spaced digit by digit that opens with a letter is not (a first try at reading the "
      "letter as the run's start did not reach this sentence, and was left out)"},
     {"en_smart_tv_pairing_code_html_only",
      "missed: \"type this pairing code:\" and the code in three groups of three on a line of its own (\"LMN "
      "4Q7 29X\"); written without blanks (\"LMN4Q729X\") it is read, so it is the grouping that is not; not "
      "looked into further"},
     {"pl_bilet_koncert_kod_przekazania",
      "missed: the only value is the link to accept a passed-on ticket "
      "(\"/transfer/accept/5fK2qP9mXv7R?t=b1d8c0\"); its key is in the path and short, and a ticket's transfer "
      "is no sign-in"},
     {"pl_dev_dostep_do_bazy_forward",
      "missed: the panel's logins are in an attached file (\"dostep_panel.txt\"), which is not read"},
     {"pl_dev_dyskusja_o_logowaniu",
      "flagged: \"W testach używamy hasła „tajne123”\": a password of a test fixture, named as such in the same "
      "sentence (\"tylko w fixture'ach\"), is read as any password in quotation marks after its word"},
     {"pl_dev_logi_bledow",
      "flagged: in the message as stored, the attached log's text (\"token refresh failed status=500 "
      "request_id=9c1f7e22-...\") is read and the request's id after \"token\" taken for a key; the decoded "
      "text leaves the attachment out and is clear"},
     {"pl_dziennik_zebranie_rodzicow",
      "flagged: \"trzeba zmienić hasło co 30 dni – to wymóg szkoły\": after the linking word \"to\" the word "
      "\"wymóg\" is read as the password's value (so on the detector as it was before this tuning too)"},
     {"pl_ksef_token_autoryzacyjny",
      "missed: the KSeF token is one string of pieces joined by \"|\" "
      "(\"20260318-EC-...|nip-5211188230|9a4b71e0...\") on a line of its own under \"Proszę go wkleić\"; none "
      "of the pieces is read as a key (likely cut at \"|\" as a table's cells); not looked into further"},
     {"pl_kurs_online_dostep",
      "missed: the only value is the activation link (\"/activate/ak_7Pq2XvL9mT4w\"), its key in the path and "
      "shorter than the token length the reading asks for a link of"},
     {"pl_newsletter_bezpieczne_hasla",
      "flagged: a newsletter on choosing passwords gives an example (\"np. „rower-chmura-kamień-pióro”\") and "
      "the most common ones (\"123456, qwerty i zaq12wsx\"); an example after \"np.\" in quotation marks is "
      "read as a password's value"},
     {"pl_operator_esim_kod_aktywacji",
      "missed: the eSIM's activation code is inside an LPA string "
      "(\"LPA:1$rsp.plusmax-gsm.example$K7QX-4M2P-LT90-RW31\") on the line after \"kod aktywacyjny eSIM "
      "(...):\"; the string is not read as a code (likely as one token with its \"$\"); not looked into further"},
     {"pl_poczta_ustawienia_serwera",
      "flagged by the floor: \"Hasło: Twoje hasło do poczty\" in a mail server's settings is the password "
      "pattern's match (and with \"Login:\" above it the credentials-pair pattern's); the reading reads "
      "\"Twoje\" as the value too"},
     {"pl_portfel_fraza_odzyskiwania",
      "missed: a wallet's recovery phrase of twelve words (\"Fraza odzyskiwania (12 słów):\" and the words on "
      "the next line); a phrase of ordinary words is not told from prose"},
     {"pl_sasiad_kod_slownie",
      "missed: \"Kod do klatki schodowej to: jeden, dziewięć, cztery, osiem i krzyżyk\": a door code written in "
      "words (as in the sixth set)"},
     {"pl_sklep_zwrot_kod_nadania",
      "flagged: \"Kod nadania zwrotu w automacie: ZW4471882 (to numer przesyłki, nie hasło)\": a parcel "
      "locker's sending code is read as a code, and \"nie hasło\" after it as a password named; the mail's own "
      "word that it is no password is not read"}},
    148, 135, 150, 7};

const std::vector<Corpus>& corpora() {
  static const std::vector<Corpus> all{kTuning, kHeldOut, kHeldOut2, kHeldOut3, kHeldOut4, kHeldOut5,
                                       kHeldOut6, kHeldOut7};
  return all;
}

class CorpusCases : public ::testing::TestWithParam<Corpus> {};

// Every case of a corpus is blocked or left alone as the corpus says. A case the corpus lists as known
// wrong is held to that too: once it is right, the list must say so. One test a corpus: each case's
// failure names it, and the corpora are read only by the tests that use them.
TEST_P(CorpusCases, BlockedAsTheCorpusSays) {
  const Corpus& corpus = GetParam();
  const auto cases = load_credential_cases(corpus.file);
  ASSERT_FALSE(cases.empty()) << corpus.file;
  std::size_t listed = 0;
  for (const auto& c : cases) {
    const auto known = corpus.known_wrong.find(c.name);
    const bool verdict = is_ai_sensitive_mail(c.mail);
    if (known != corpus.known_wrong.end()) {
      listed += 1;
      EXPECT_NE(verdict, c.blocked) << c.name << " (" << c.where << ") is right now; listed as known wrong: "
                                    << known->second;
    } else {
      EXPECT_EQ(verdict, c.blocked) << c.name << " (" << c.where << ")"
                                    << (c.blocked ? " reaches the AI" : " is kept from the AI");
    }
  }
  EXPECT_EQ(listed, corpus.known_wrong.size()) << "a case listed as known wrong is not in " << corpus.file;
}

INSTANTIATE_TEST_SUITE_P(Corpora, CorpusCases, ::testing::ValuesIn(corpora()),
                         [](const ::testing::TestParamInfo<Corpus>& info) {
                           std::string name = info.param.file;
                           return name.substr(0, name.find('.'));
                         });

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
