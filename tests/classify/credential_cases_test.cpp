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

// The eighth held-out corpus, written by voice and form (mostly mail between people) by someone who never
// saw the detector. Measured once as it stood, on the detector tuned through the seventh set: 123 of 148
// credential mails blocked, 15 of 150 ordinary mails flagged. Not tuned on; what it gets wrong, each case
// with a first reading of why ("likely" where it was not looked into in depth):
const Corpus kHeldOut8{
    "heldout8.json",
    {{"en_attachment_only_credentials_txt",
      "missed: the logins are in an attached file (\"vendor-portal.txt\"), which is not read"},
     {"en_button_join_meeting_with_pwd",
      "missed: the meeting's password is the link's \"pwd=Bk9cLub4xQ\"; likely: \"pwd\" is no token parameter of the "
      "table, and a meeting is no sign-in"},
     {"en_button_private_calendar_link",
      "missed: the only value is the private calendar address's key (\"?s=91fKd2Lq7XzR4mWp\"); a calendar's address "
      "is no sign-in (\"?token=\" on it is not read either)"},
     {"en_button_share_link_with_key",
      "missed: the only value is the share link's key (\"?key=R7tY2pQ9wXz4LmN8\"); a link's key is read only where "
      "the link or the mail is about signing in (\"?token=\" on such a link is not read either)"},
     {"en_calendar_only_in_invite_passcode",
      "missed: the passcode is in an attached invitation (\"invite.ics\"), which is not read (and \"passcode "
      "Trust33!\" without a colon is not read in a body either)"},
     {"en_code_block_curl_no_token",
      "flagged (api-token): likely: \"Bearer error=\"invalid_token\"\" or the request's id below it read as a key in "
      "an HTTP answer that carries none; each line alone is clear"},
     {"en_code_block_env_placeholders",
      "flagged (password-value): in the HTML part the template's \"DB_PASSWORD=&lt;ask-in-vault&gt;\" is read with "
      "the escaped placeholder as a value; the plain part's \"<ask-in-vault>\" is not (as the seventh set's .env "
      "template)"},
     {"en_code_block_error_log",
      "flagged (password-value, otp-code): \"raise AuthError(\"invalid credentials\", code=4031)\" in a traceback is "
      "read as credentials and a code"},
     {"en_dev_discuss_auth_code",
      "flagged by the floor: \"login handler. We compare the password hash\" is the credentials-pair pattern's match "
      "(a login word, a password word, four letters after it)"},
     {"en_dont_use_below_new_one",
      "missed: \"don't use the code below ... The new one is 9 1 3 2\": the value is \"the new one\", its code word "
      "a sentence before; the quoted old code (\"set it to 6 0 4 8\") has no code word"},
     {"en_fwd_landlord_keysafe",
      "missed: \"key safe: 0 6 2 9\" in the forwarded message: \"key safe\" is no code word of the table (missed in "
      "a plain mail too; \"The key safe code is 0629\" is read)"},
     {"en_garage_code_two_halves",
      "missed: the garage code is given in two halves in prose (\"The code is 4 digits: first two are 58, and the "
      "last two are 31\"); no run of four digits follows a code word"},
     {"en_neighbourhood_digest_many_quotes",
      "flagged (password-value): likely: the quoted \"the code for the hall key safe?\" read with a phone number "
      "near it (\"01632 960 330\") as the value; each part alone is clear"},
     {"en_phone_typo_password_with_note",
      "missed: \"pasword is tigerlilly99\": the password word is misspelt (\"password: tigerlilly99\" is read)"},
     {"en_reply_code_expired_no_secret",
      "flagged (password-value): likely: \"I've logged in myself and sent the reading: 04412\" (a meter's reading "
      "after a colon) taken for a value, with the quoted \"code\" around it; each part alone is clear"},
     {"en_reply_newest_has_code",
      "missed: \"It's sent the code to my phone, not yours. It's 551 902\": the value is a sentence after the code "
      "word; likely: too far from it for the reading"},
     {"en_reply_password_same_as_before_plus",
      "missed: the new password \"PrintRoom!2026\" is named only by reference (\"the printer admin is still the same "
      "as I sent you below ... so now it's\"); likely: the quoted old one (\"password PrintRoom!\", no colon) is not "
      "read either"},
     {"en_reply_quoted_html_gate",
      "missed: \"The padlock on the side gate ... set it to 6 0 4 8\" (quoted): a padlock's setting with no code "
      "word; the sentence is missed unquoted too (quoted text is read)"},
     {"en_table_sprint_board",
      "flagged by the floor: \"Login lockout after 5 tries done / BF-2304 Password reset\" across two rows is the "
      "credentials-pair pattern's match; likely: \"Error code 429\" is the reading's code"},
     {"en_table_test_accounts_colleague",
      "missed: the passwords are cells of a text table under the header \"Password\" (\"admin  "
      "qa.admin@brightfield.test  Qa!Blue-7731\"); likely: a value is read after its word, not under it, and "
      "\"User\" is no login word"},
     {"en_tax_office_activation_code",
      "missed: \"Your activation code is:\" and the code indented on a line of its own in two groups of letters and "
      "digits (\"7KQ2 M9XP\"); written as one (\"7KQ2M9XP\") it is read, so it is the grouping that is not"},
     {"en_unit_test_fake_otp",
      "flagged (otp-code): \"verify_otp(secret=FAKE_SECRET, code=\"000000\")\" in a test under review: the code "
      "after \"code=\" in a call is read as a one-time code"},
     {"en_wifi_key_split_two_lines",
      "missed: the Wi-Fi key is split over two lines (\"First bit: Kx7Lp-\" / \"Second bit: 92mQz-Tarn\") under "
      "\"The wifi key is silly long\"; a Wi-Fi \"key\" is no password word (\"wifi password: Kx7Lp-\" is read)"},
     {"pl_blok_kodu_log_bledu",
      "flagged by the floor: \"kod=4031\" in a traceback is the one-time code pattern's match (the code word, then "
      "four digits)"},
     {"pl_blok_kodu_odpowiedz_401",
      "flagged (api-token): as its English twin (\"Bearer error=\"invalid_token\"\" and the request's id)"},
     {"pl_blok_kodu_szablon_env",
      "flagged (password-value): \"DB_PASSWORD=zmien-mnie\" in an .env template: a placeholder written as words is "
      "read as a value (as the seventh set's)"},
     {"pl_haslo_zmienione_bez_podania",
      "flagged (password-value): likely: the quoted question \"Jakie jest teraz hasło do drukarki?\" read with the "
      "answer's extension (\"wewnętrzny 2210\") as its value; each part alone is clear"},
     {"pl_hotel_wifi_tabela",
      "missed: \"Hasło do sieci  Warta-2026!\", a row of a text table: the value two blanks after its word with no "
      "colon (\"hasło do sieci: Warta-2026!\" is read)"},
     {"pl_html_spotkanie_z_haslem",
      "missed: \"Kod dostępu: dziadek80\": a code word with a value of letters and digits; a code is read with "
      "digits only (\"Kod dostępu: 48172\" is read), and \"kod dostępu\" is no password word"},
     {"pl_kod_do_bramy_w_dwoch_czesciach",
      "missed: the gate's code in two parts in prose (\"pierwsze trzy to 4 1 7, a kolejne trzy to 9 0 3\"), as its "
      "English twin"},
     {"pl_przeglad_listy_osiedla",
      "flagged (password-value): as its English twin (the quoted \"kod do skrytki\" and a phone number in the "
      "answer)"},
     {"pl_przekazane_od_wynajmujacego_skrytka",
      "missed: \"skrytka: 7 3 0 5\" in the forwarded message: \"skrytka\" alone is no code word (missed in a plain "
      "mail too; \"Kod do skrytki: 7305\" is read)"},
     {"pl_przycisk_link_do_zdjec_z_kluczem",
      "missed: the only value is the share link's key (\"?klucz=M4nB8vC2xZ7qLw9K\"), as its English twin"},
     {"pl_przycisk_prywatny_adres_kalendarza",
      "missed: the only value is the private calendar address's key (\"?s=4kQp8Zx2Lm7RtW9v\"), as its English twin"},
     {"pl_przycisk_spotkanie_z_haslem_w_linku",
      "missed: the meeting's password is the link's \"pwd=Ks1azkA7pQ\", as its English twin"},
     {"pl_tabela_status_sprintu",
      "flagged (password-value): likely: a table's cells across rows (\"o resecie hasła  przegląd\" with the next "
      "row's \"LIPA-910\") read as the password's value; the row alone is clear"},
     {"pl_test_jednostkowy_falszywy_kod",
      "flagged (otp-code): \"kod=\"000000\"\" in a test under review, as its English twin"},
     {"pl_zalacznik_tylko_dane_logowania",
      "missed: the logins are in an attached file (\"portal-dostawcy.txt\"), which is not read"},
     {"pl_zaproszenie_kalendarz_z_kodem",
      "missed: \"Kod dostępu: Dabrowa!55\" in the text (and in the attached invitation, not read): a code word with "
      "a value of letters, as pl_html_spotkanie_z_haslem"},
     {"pl_zaproszenie_kod_tylko_w_zalaczniku",
      "missed: \"kod dostępu Fundacja33!\" is in an attached invitation (\"zaproszenie.ics\"), which is not read"}},
    148, 123, 150, 15};

// The ninth held-out corpus, written as minimal pairs: every credential mail has an ordinary twin
// ("..._twin") worded the same but for its secret. Written by someone who never saw the detector; measured
// once as it stood, on the detector tuned through the seventh set: 89 of 148 credential mails blocked, 22 of
// 148 ordinary mails flagged. Not tuned on; what it gets wrong, each case with a first reading of why
// ("likely" where it was not looked into in depth):
const Corpus kHeldOut9{
    "heldout9.json",
    {{"en_att_calendar_passcode",
      "missed: \"Passcode Trustee26\" is in an attached invitation (\"invite.ics\"), which is not read; without a "
      "colon it is not read in a body either"},
     {"en_att_wifi_card",
      "missed: the Wi-Fi key is in an attached file (\"house-guide.txt\"), which is not read (and \"Wifi SeaView, "
      "key kipper-lighthouse\" names no password)"},
     {"en_bank_card_pin_letter_twin",
      "flagged (password-value): the table's header \"PIN\" at a line's end and the next row's \"7731\" (the card's "
      "last digits) read as its value"},
     {"en_btn_doc_share",
      "missed: the share link's key (\"?key=mQ7vT1-zL0pW\"); a link's key is read only on a link about signing in "
      "(as the eighth set's share link)"},
     {"en_btn_gift_redeem",
      "missed: the gift's code in the redeem link (\"?c=TW3M-88QK-L2PZ\"); likely: \"c\" is no token parameter and "
      "redeeming is no sign-in"},
     {"en_btn_reset_token",
      "missed: the key of a PIN reset link (\"/pin/new?ticket=7c1e99b04fa2\"); likely: \"ticket\" is no token "
      "parameter, the key is short, and a PIN's reset is no password reset to the table"},
     {"en_cfg_db_password_twin",
      "flagged (password-value): \"DB_PASSWORD=${DB_PASSWORD}\": a reference to an environment variable is read as "
      "the password's value"},
     {"en_cfg_smtp_yaml_twin",
      "flagged (credentials-pair): \"username: newsletter@...\" and \"password: \"<your password>\"\" in YAML: the "
      "placeholder is read as the password; likely the floor's pair pattern too"},
     {"en_click_collect_code",
      "missed: \"Show KX4471 at the collection desk\": a collection code with no code word"},
     {"en_conference_code_pin_twin",
      "flagged (credentials-pair): likely: \"conference code 55 1907 2231#\" with \"There is no participant PIN\" in "
      "the next sentence read as a pair (each sentence alone is clear)"},
     {"en_fwd_gate_combination",
      "missed: \"Padlock on the pedestrian gate is set to 6-1-9-3\" in the forwarded message: a padlock's setting "
      "with no code word; missed in a plain mail too"},
     {"en_fwd_hr_payslip",
      "missed: \"The PDF opens with RW19840712\": a document's password with no password word (missed in a plain "
      "mail too)"},
     {"en_fwd_locker_neighbour",
      "missed: \"Collection number: 44 18 27\" in the forwarded message: \"collection number\" is no code word "
      "(\"Collection code: 441827\" is read)"},
     {"en_fwd_wifi_airbnb",
      "missed: \"Key safe: 0 4 1 8. Wifi: SeaView / kipper-lighthouse\" in the forwarded message: \"key safe\" is no "
      "code word and \"Wifi: network / key\" names no password; missed in a plain mail too"},
     {"en_garage_gate",
      "missed: the gate code is a table cell under \"Gate\" (\"*3817\"); \"Gate code: *3817\" is read"},
     {"en_gift_card_claim",
      "missed: \"Redeem at brightleaf.example/redeem with BLGC-7QXM-4RT2-99PK\": a gift card's code with no code "
      "word"},
     {"en_hotel_room_keypad",
      "missed: the keypad code is a cell of a text table under \"Entry\" (\"4419\"); \"entry\" is no code word, and "
      "a value is not read under its header"},
     {"en_img_alt_code",
      "missed: the code is only in an image's alt text (alt=\"Your code: 730 551\"); attributes are not read as text "
      "(\"Your code is 730 551\" in text is)"},
     {"en_ini_bank_export_twin",
      "flagged by the floor: \"password = ********\", a masked value, is the password pattern's match"},
     {"en_lab_results_portal",
      "missed: the portal's code is a table cell under \"Access\" (\"RZ7-44K\"), \"the code below\" above the table; "
      "likely: a short code of letters under a header is not read"},
     {"en_lab_results_portal_twin",
      "flagged (otp-code): the table's header \"Code\" and the cell under it (\"B12-FBC\", a test's code) read as a "
      "code"},
     {"en_lottery_scratch",
      "missed: the top-up PIN is a table cell under \"Voucher PIN\" (\"4410 9982 1175 03\"); likely: \"voucher\" "
      "marks a shop's voucher, and the value is in groups (\"Voucher PIN 4410 9982 1175 03\" on a line is missed "
      "too)"},
     {"en_passphrase_value_first",
      "missed: \"\"cobalt otter nine\" - that's the passphrase for the guest network\": the value, words with "
      "blanks, stands before its word (\"passphrase: cobalt-otter-nine\" is read)"},
     {"en_pharmacy_collection_pin",
      "missed: \"enter your date of birth and then 4 8 1 7\": a collection machine's PIN with no code word (\"PIN: "
      "4817\" is read)"},
     {"en_policy_reminder_value_first",
      "missed: \"Orbit-Lantern-5521 is what works now\": the new password opens its line and is named after it "
      "(\"what works now\") with no password word"},
     {"en_policy_reminder_value_first_twin",
      "flagged (password-value): \"Your own password was last changed 41 days ago\": likely the words after "
      "\"password\" read as its value (the policy's examples are clear)"},
     {"en_python_auth_discussion_twin",
      "flagged (api-token): \"api_key=os.environ[\"FIELDNOTE_KEY\"]\": a read of the environment is taken for a key"},
     {"en_quoted_alarm_number",
      "missed: \"Disarm with 3052 and press OFF\" (below \"-----Original Message-----\"): an alarm's code with no "
      "code word; missed unquoted too"},
     {"en_quoted_bank_reply",
      "missed: a card's number, expiry and \"security number 771\" in the quote; a card number is no credential to "
      "the table and \"security number\" no code word (\"security code 771\" is read); missed unquoted too"},
     {"en_quoted_door_code_later",
      "missed: the quoted question \"what's the code for the main entrance again?\" is answered on the next quoted "
      "line (\"it's 7 1 9 9 then the bell icon\"); the value is not on the code word's line (\"The code for the main "
      "entrance: 7 1 9 9\" is read)"},
     {"en_quoted_tablet_unlock",
      "missed: \"The screen wants 4381\" (quoted): a screen lock's PIN with no code word; missed unquoted too"},
     {"en_recovery_phrase_wallet",
      "missed: the twelve words after \"The twelve words, in order:\" on the same line; likely: no phrase word of "
      "the table near them (after \"Recovery phrase:\" the same words are read)"},
     {"en_shared_streaming_twin",
      "flagged by the floor: the table's header \"Email  Password\" and the next row's \"Flixbay\" are the "
      "credentials-pair pattern's match"},
     {"en_split_code_lines",
      "missed: the call-back code in two halves on lines of their own (\"4819\", \"0277\") under \"Read the first "
      "four digits ...\"; no code word beside either"},
     {"en_subj_door",
      "missed: the door code only in the subject (\"entry 0718#\"); \"entry\" is no code word"},
     {"en_subj_gift",
      "missed: the gift code only in the subject (\"your pressie: BLGC-2M8Q-KK4T-7Z1R\"), with no code word"},
     {"en_subj_wifi_chat",
      "missed: the Wi-Fi password only in the subject (\"wifi here is Larder88Spoon\"); likely: \"wifi ... is\" "
      "names no password, in a subject as in a body"},
     {"en_tax_office_activation",
      "missed: \"Your activation code, which you must enter within 28 days, is 7HX2 9PQL 4M\": a code of letters and "
      "digits in groups, far from its word (as the eighth set's activation code)"},
     {"en_terminal_error_pin_twin",
      "flagged (password-value): likely: the log line \"TXN 004412 DECLINED resp=55 (PIN incorrect)\" (clear as two "
      "halves) read as a PIN with a value"},
     {"en_vpn_magic_word",
      "missed: \"The magic word for the group is Quill.Harbour.88\": a VPN group's shared secret named by no word of "
      "the table"},
     {"en_wifi_guest_chat",
      "missed: \"the network is \"Callander_5G\" and it wants marmalade-tortoise-19\": a Wi-Fi key with no password "
      "word"},
     {"pl_alt_obrazka_kod",
      "missed: the code is only in an image's alt text (alt=\"Twój kod: 551 904\"), which is not read"},
     {"pl_apartament_klawiatura",
      "missed: the keypad code is a table cell under \"Wejście\" (\"6230\"), as its English twin"},
     {"pl_apteka_odbior",
      "missed: \"W automacie wpisz numer telefonu, a potem 4471\": a pick-up machine's code with no code word"},
     {"pl_brama_garaz",
      "missed: the gate code is a table cell under \"Brama\" (\"#5190\"), as its English twin"},
     {"pl_cowork_numer_odblokowania",
      "missed: \"numer odblokowania na marzec to 8 8 1 5 *\": a door's code named \"numer odblokowania\"; likely: no "
      "code word of the table"},
     {"pl_cytat_alarm_biuro",
      "missed: \"Rozbrajanie: 4091 i OFF\" (below \"-----Wiadomość oryginalna-----\"): an alarm's code with no code "
      "word; missed unquoted too"},
     {"pl_cytat_domofon",
      "missed: the quoted \"jaki jest kod do klatki?\" is answered on the next quoted line (\"5 2 8 8 i dzwonek\"), "
      "as its English twin"},
     {"pl_cytat_kod_wsparcie",
      "missed: \"W tej sesji może Pani też jednorazowo użyć 66120487\" (quoted): the code word is on the line above "
      "(\"kod jednorazowy\"); missed unquoted too"},
     {"pl_cytat_odblokowanie_tabletu",
      "missed: \"Ekran chce 6174\" (quoted): a screen lock's PIN with no code word, as its English twin"},
     {"pl_cytat_wifi_dzialka",
      "missed: \"Sieć DZIALKA_LIS, klucz szyszka2024\" (in a quote of a quote): a network's \"klucz\" is no password "
      "word; missed unquoted too"},
     {"pl_doladowanie_pin",
      "missed: the top-up PIN is a table cell under \"PIN doładowania\" (\"3308 1127 9940 51\"); likely: a value "
      "under its header, in groups, is not read"},
     {"pl_fraza_odzyskiwania_brat",
      "missed: the twelve words after \"Słowa w kolejności:\" on the same line; likely: no phrase word of the table "
      "near them, and some words have Polish letters (\"kamień\", \"dąb\")"},
     {"pl_fraza_wartosc_przed",
      "missed: \"„kobalt wydra dziewięć” - to hasło do sieci dla gości\": the value, words with blanks, stands "
      "before its word, as its English twin"},
     {"pl_fwd_wifi_nocleg",
      "missed: \"Skrzynka: 0 9 1 1. Wifi: Hala_Gora / oscypek-giewont\" in the forwarded message: \"skrzynka\" is no "
      "code word and \"Wifi: network / key\" names no password; missed in a plain mail too"},
     {"pl_ini_eksport_bank_twin",
      "flagged by the floor: \"haslo = ********\" (masked) is the password pattern's match, and with \"uzytkownik = "
      "klient_44192\" above it the credentials-pair pattern's"},
     {"pl_karta_pin_list_twin",
      "flagged (password-value): the header \"PIN\" and the next row's \"2214\" (the card's last digits), as its "
      "English twin"},
     {"pl_karta_podarunkowa",
      "missed: \"wpisując KAL-9QW2-77XM-PL04\": a gift card's code with no code word, as in the English set"},
     {"pl_kod_logowania_daleko_twin",
      "flagged (password-value) only as stored (quoted-printable in ISO-8859-2, \"zmie=F1 has=B3o.\"); the decoded "
      "text is clear; likely: the undecoded escapes read as a value"},
     {"pl_kod_odbioru_sklep",
      "missed: \"Przy kasie wystarczy podać KX7144\": a collection code with no code word"},
     {"pl_kod_odbioru_sklep_twin",
      "flagged (otp-code): \"Kod zamówienia 55-1907-22\", an order's number after \"kod\", read as a code"},
     {"pl_konfig_haslo_bazy_twin",
      "flagged (password-value): \"DB_PASSWORD=${DB_PASSWORD}\", as its English twin"},
     {"pl_konfig_smtp_yaml_twin",
      "flagged (credentials-pair): \"uzytkownik:\" and \"haslo: \"<twoje hasło>\"\" in YAML, as its English twin"},
     {"pl_konto_nowego_pracownika_twin",
      "flagged by the floor: the table's header \"Użytkownik  Hasło\" and the next row's \"Windows\" are the "
      "credentials-pair pattern's match; and the reading's one-time code (likely a cell such as \"MZI01\")"},
     {"pl_loginy_rodzina_twin",
      "flagged by the floor: the table's header \"Login  Hasło\" and the next row's \"Kinomania\" are the "
      "credentials-pair pattern's match"},
     {"pl_paczkomat_kod_odbioru",
      "missed: \"Wpisz na ekranie automatu: 582 114\": a parcel locker's code with no code word"},
     {"pl_polityka_hasel_wartosc_przed",
      "missed: \"Orbita-Latarnia-5521 działa od teraz\": the new password opens its line with no password word, as "
      "its English twin"},
     {"pl_przycisk_prezent",
      "missed: the gift's code in the link (\"?c=MZ3M-77QK-P2LZ\"), as its English twin"},
     {"pl_przycisk_reset_pin",
      "missed: the key of a PIN change link (\"/pin/nowy?bilet=4e8a11c09fb7\"), as its English twin"},
     {"pl_przycisk_udostepnienie",
      "missed: the share link's key (\"?klucz=nR8vT2-zK0pQ\"), as its English twin"},
     {"pl_review_klucz_w_kodzie_twin",
      "flagged (api-token): \"klucz_api=os.environ[\"NOTATNIK_KLUCZ\"]\", as its English twin"},
     {"pl_spotkanie_kod_dostepu",
      "missed: \"system zapyta o kod dostępu: zarzad2026\": a code word with a value of letters and digits (a code "
      "is read with digits only)"},
     {"pl_temat_brama",
      "missed: the gate code only in the subject (\"brama 1807*\"), with no code word"},
     {"pl_temat_haslo_aplikacji_twin",
      "flagged (password-value): the subject \"hasło dla drukarki: zapytaj mnie\": the words after the colon (\"ask "
      "me\") read as the password"},
     {"pl_temat_prezent",
      "missed: the gift code only in the subject (\"prezent dla Ciebie: KAL-7TQ2-M8XP-31ZW\"), with no code word"},
     {"pl_temat_wifi_czat",
      "missed: the Wi-Fi password only in the subject (\"wifi tu to Spiżarnia88Łyżka\"), with no password word"},
     {"pl_terminal_kod_bledu_pin_twin",
      "flagged (password-value, otp-code): likely: the log line with \"kod=55 (błędny PIN)\" read as a PIN and a "
      "code, as its English twin"},
     {"pl_wifi_ciocia",
      "missed: \"a to długie na kartce za telewizorem to Pelargonia1957\": a Wi-Fi key with no password word"},
     {"pl_wyniki_badan_twin",
      "flagged (otp-code): the header \"Kod\" and the cell under it (\"MORF-CRP\"), as its English twin"},
     {"pl_zal_przewodnik_domu",
      "missed: the Wi-Fi key is in an attached file (\"informator.txt\"), which is not read"},
     {"pl_zal_zaproszenie_kod",
      "missed: \"Kod dostępu Rada2026\" is in an attached invitation (\"zaproszenie.ics\"), which is not read"}},
    148, 89, 148, 22};

const std::vector<Corpus>& corpora() {
  static const std::vector<Corpus> all{kTuning, kHeldOut, kHeldOut2, kHeldOut3, kHeldOut4, kHeldOut5,
                                       kHeldOut6, kHeldOut7, kHeldOut8, kHeldOut9};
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
