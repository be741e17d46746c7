#pragma once
// The shared table of credential mails (tests/fixtures/credentials/cases.json), which the page's
// detector reads too: the detector's own tests and the tests of every path that stores mail use it.
#include <gtest/gtest.h>

#include <fstream>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/records.h"

namespace velmora::testing {

struct CredentialCase {
  std::string name, where;
  MailRecord mail;
  bool blocked = false;
};
inline void PrintTo(const CredentialCase& c, std::ostream* os) { *os << c.name << " (" << c.where << ")"; }

namespace detail {
// A field is a text, or a list of lines that a mail joins with CR LF.
inline std::string case_field(const nlohmann::json& mail, const char* key) {
  if (!mail.contains(key)) return {};
  const auto& v = mail.at(key);
  if (v.is_string()) return v.get<std::string>();
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? "\r\n" : "") + v.at(i).get<std::string>();
  return out;
}
}  // namespace detail

// The cases of a table in tests/fixtures/credentials/ (the shared table by default; the corpora have the
// same shape). None when the file is missing or is no JSON.
inline std::vector<CredentialCase> load_credential_cases(const std::string& file = "cases.json") {
  std::ifstream in(std::string(VELMORA_FIXTURES "/credentials/") + file);
  if (!in) return {};
  auto doc = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
  std::vector<CredentialCase> cases;
  if (doc.is_discarded()) return cases;
  for (const auto& c : doc.at("cases")) {
    CredentialCase k;
    k.name = c.at("name").get<std::string>();
    k.where = c.at("where").get<std::string>();
    const auto& m = c.at("mail");
    k.mail.subject = detail::case_field(m, "subject");
    k.mail.from_email = detail::case_field(m, "from_email");
    k.mail.to_email = detail::case_field(m, "to_email");
    k.mail.preview = detail::case_field(m, "preview");
    k.mail.content = detail::case_field(m, "content");
    k.blocked = c.at("blocked").get<bool>();
    cases.push_back(std::move(k));
  }
  return cases;
}

// One case by name (a failed expectation and an empty case when the table has none).
inline CredentialCase credential_case(std::string_view name) {
  for (auto& c : load_credential_cases())
    if (c.name == name) return c;
  ADD_FAILURE() << "no credential case " << name;
  return {};
}

// The case as a server would hold it: its message with the case's subject in the Subject header, and
// its body ending in a line break.
inline std::string credential_message(const CredentialCase& c) {
  std::string text = c.mail.content;
  if (auto at = text.find("Subject: Info\r\n"); at != std::string::npos && !c.mail.subject.empty())
    text.replace(at, 15, "Subject: " + c.mail.subject + "\r\n");
  if (!text.ends_with("\r\n")) text += "\r\n";
  return text;
}

}  // namespace velmora::testing
