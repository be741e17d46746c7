// Reading the credential detector's table.
#include "classify/credential_table.h"

#include <nlohmann/json.hpp>

#include "classify/credential_rules.h"
#include "common/log.h"

namespace velmora {
namespace {

// The first code point of UTF-8 text (the table's keys are single characters).
char32_t first_code_point(std::string_view s) {
  if (s.empty()) return 0;
  // Goes through unsigned char because plain char may be signed: byte 0xC5 would otherwise widen
  // to a huge value and fail the range tests below.
  const auto b = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[i])); };
  if (b(0) < 0x80) return b(0);
  // The lead byte picks the length and the payload bits are joined: C5 82 gives (0x05 << 6) | 0x02
  // = 0x142. A sequence cut short falls through to the final 0.
  if (b(0) < 0xE0 && s.size() >= 2) return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
  if (b(0) < 0xF0 && s.size() >= 3) return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
  if (s.size() >= 4) return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  return 0;
}

// All or nothing: `ok` is set only once every section has been read, and a failure on the way
// gives back a default table.
CredentialTable read_table() {
  CredentialTable t;
  const auto doc = nlohmann::json::parse(kCredentialRulesJson, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) {
    log::err("[classifier] ❌ tabela wykrywania danych uwierzytelniających nie jest poprawnym JSON-em");
    return t;
  }
  // at() throws on a missing key, get() on a wrong type and stoul on text that is not hex, so the
  // one handler below covers every section.
  try {
    for (const auto& f : doc.at("floor")) t.floor.push_back({f.at("reason").get<std::string>(), f.at("pattern").get<std::string>()});
    // An empty list makes no entry here; list() still answers it with an empty set.
    for (const auto& [name, list] : doc.at("words").items())
      for (const auto& w : list) t.words[name].insert(w.get<std::string>());
    for (const auto& [name, value] : doc.at("limits").items()) t.limits[name] = value.get<int>();
    const std::pair<std::string*, const char*> patterns[] = {
        {&t.key_shapes, "key_shapes"},   {&t.reset_wording, "reset_wording"},   {&t.reset_means, "reset_means"},
        {&t.temporary_wording, "temporary_wording"}, {&t.elsewhere_wording, "elsewhere_wording"}, {&t.url, "url"},           {&t.sign_in_in_url, "sign_in_in_url"},
        {&t.subscription_in_url, "subscription_in_url"},
        {&t.token_param, "token_param"}, {&t.sign_in_subject, "sign_in_subject"},
        {&t.private_key_shapes, "private_key_shapes"}, {&t.keypad_code, "keypad_code"},
        {&t.link_expired, "link_expired"},
    };
    for (const auto& [out, key] : patterns) *out = doc.at(key).get<std::string>();
    const auto& nf = doc.at("normal_form");
    for (const auto& [name, hex] : nf.at("entities").items())
      t.entities[name] = static_cast<char32_t>(std::stoul(hex.get<std::string>(), nullptr, 16));
    // Keys are code points in hex; at(0) keeps one byte of the replacement and throws if it is
    // empty.
    for (const auto& [hex, to] : nf.at("folds").items())
      t.folds[static_cast<char32_t>(std::stoul(hex, nullptr, 16))] = to.get<std::string>().at(0);
    for (const auto& e : nf.at("block_elements")) t.block_elements.insert(e.get<std::string>());
    for (const auto& e : nf.at("cell_elements")) t.cell_elements.insert(e.get<std::string>());
    // Here the key is the character itself, and the whole replacement is kept, so one letter can
    // fold to several.
    for (const auto& [from, to] : doc.at("fold_letters").items()) t.fold_letters[first_code_point(from)] = to.get<std::string>();
    for (const auto& [hex, to] : doc.at("escaped_letters").items()) t.escaped_letters[hex] = to.get<std::string>().at(0);
  } catch (const std::exception& e) {
    log::err("[classifier] ❌ tabela wykrywania danych uwierzytelniających jest niepełna: {}", e.what());
    // Drops what was already filled in, so no half-read table gets out.
    return CredentialTable{};
  }
  t.ok = true;
  return t;
}

}  // namespace

const WordSet& CredentialTable::list(const std::string& name) const {
  // Static, so the reference returned for an unknown name stays valid after the call.
  static const WordSet none;
  const auto it = words.find(name);
  return it == words.end() ? none : it->second;
}

// An unknown name reads as 0, the same as a limit stored as 0.
int CredentialTable::limit(const std::string& name) const {
  const auto it = limits.find(name);
  return it == limits.end() ? 0 : it->second;
}

const CredentialTable& credential_table() {
  // Read on the first call and kept, with initialisation thread-safe; a failed read is kept too,
  // not retried.
  static const CredentialTable table = read_table();
  return table;
}

}  // namespace velmora
