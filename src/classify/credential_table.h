#pragma once
// The credential detector's table (frontend/js/mail/credential_rules.json, which the page's detector
// reads too), read once on first use and only read afterwards.
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace velmora {

// Hashing that finds a std::string key by a std::string_view, without a copy.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using WordSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

struct CredentialTable {
  struct Floor {
    std::string reason, pattern;
  };
  std::vector<Floor> floor;
  std::unordered_map<std::string, WordSet> words;
  std::unordered_map<std::string, int> limits;
  std::string key_shapes, reset_wording, reset_means, temporary_wording, elsewhere_wording, url, sign_in_in_url, subscription_in_url, token_param,
      sign_in_subject, private_key_shapes, keypad_code, link_expired;
  std::unordered_map<std::string, char32_t, TextHash, std::equal_to<>> entities;
  std::unordered_map<char32_t, char> folds;
  WordSet block_elements, cell_elements;
  std::unordered_map<char32_t, std::string> fold_letters;
  // Quoted-printable escapes ("B3") and the folded letters they stand for in an 8-bit charset.
  std::unordered_map<std::string, char, TextHash, std::equal_to<>> escaped_letters;
  // False when the table could not be read: the detector then clears no mail.
  bool ok = false;

  // The named word list (an empty one when the table has none).
  const WordSet& list(const std::string& name) const;
  // The named limit; 0 when the table has none.
  int limit(const std::string& name) const;
};

const CredentialTable& credential_table();

}  // namespace velmora
