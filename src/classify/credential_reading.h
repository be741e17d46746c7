#pragma once
// The credential detector's reading of a mail's text as words: a secret-shaped value (a code of digits,
// also spaced or grouped; letters and digits mixed; a known key shape; a long generated token; a sign-in
// link's token) within a few words, before or after, of a credential word of either language (the
// password family with its short forms and qualifiers; code, OTP, PIN, passcode, token, key, secret;
// sign-in and verifying words), in the body or the subject. The words, the shapes and the limits are
// the table the page's detector reads too (credential_rules.json); the page's credential_detector.js is
// this reading written again, rule for rule.
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// The reasons found, by name, each once; `first_only` stops at the first (a verdict: the floor then
// names its match "floor").
struct CredentialHits {
  bool first_only = false;
  std::vector<std::string> reasons;

  void add(std::string_view reason);
  bool done() const { return first_only && !reasons.empty(); }
};

// What the reading finds in `fields` (the readable normal text of the subject, the sender, the
// recipients, the preview and the body; at most 255; a word reads no value across two of them) and
// `core` (the fields joined by blank lines; `folded_core` is it folded for matching), with the mail's
// `subject` as it is stored.
void read_credentials(const std::vector<std::string>& fields, std::string_view core, std::string_view folded_core,
                      std::string_view subject, CredentialHits& hits);

}  // namespace velmora
