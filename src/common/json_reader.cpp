#include "common/json_reader.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "common/big_buffers.h"
#include "common/utf8.h"

namespace velmora {
namespace {

// Deeper documents are left to the library, as is anything this reader does not take.
constexpr int kMaxDepth = 256;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether any of the eight bytes of `word` is a quote, a backslash or a control character.
bool has_special(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  auto has_zero = [&](std::uint64_t v) { return ((v - kOnes) & ~v & kHigh) != 0; };
  const bool control = ((word - 0x2020202020202020ull) & ~word & kHigh) != 0;
  return control || has_zero(word ^ (kOnes * '"')) || has_zero(word ^ (kOnes * '\\'));
}

class Reader {
 public:
  explicit Reader(std::string_view text) : t_(text) {}

  // False where the text is ill-formed or takes a form left to the library.
  bool document(nlohmann::json& out) {
    skip();
    if (!value(out, 0)) return false;
    skip();
    return i_ == t_.size();
  }

 private:
  void skip() {
    while (i_ < t_.size() && is_space(t_[i_])) ++i_;
  }

  bool value(nlohmann::json& out, int depth) {
    if (i_ >= t_.size() || depth > kMaxDepth) return false;
    switch (t_[i_]) {
      case '{': return object(out, depth);
      case '[': return array(out, depth);
      case '"': {
        std::string s;
        if (!string(s)) return false;
        out = std::move(s);
        return true;
      }
      case 't': return word("true", out, nlohmann::json(true));
      case 'f': return word("false", out, nlohmann::json(false));
      case 'n': return word("null", out, nlohmann::json(nullptr));
      default: return number(out);
    }
  }

  bool word(std::string_view w, nlohmann::json& out, nlohmann::json v) {
    if (t_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    out = std::move(v);
    return true;
  }

  // The grammar's number; its value is the library's reading of the same characters.
  bool number(nlohmann::json& out) {
    const std::size_t start = i_;
    if (i_ < t_.size() && t_[i_] == '-') ++i_;
    if (i_ >= t_.size()) return false;
    if (t_[i_] == '0') {
      ++i_;
    } else if (is_digit(t_[i_])) {
      while (i_ < t_.size() && is_digit(t_[i_])) ++i_;
    } else {
      return false;
    }
    if (i_ < t_.size() && t_[i_] == '.') {
      ++i_;
      if (i_ >= t_.size() || !is_digit(t_[i_])) return false;
      while (i_ < t_.size() && is_digit(t_[i_])) ++i_;
    }
    if (i_ < t_.size() && (t_[i_] == 'e' || t_[i_] == 'E')) {
      ++i_;
      if (i_ < t_.size() && (t_[i_] == '+' || t_[i_] == '-')) ++i_;
      if (i_ >= t_.size() || !is_digit(t_[i_])) return false;
      while (i_ < t_.size() && is_digit(t_[i_])) ++i_;
    }
    out = nlohmann::json::parse(t_.substr(start, i_ - start), nullptr, false);
    return !out.is_discarded();
  }

  bool object(nlohmann::json& out, int depth) {
    ++i_;  // '{'
    out = nlohmann::json::object();
    skip();
    if (i_ < t_.size() && t_[i_] == '}') {
      ++i_;
      return true;
    }
    for (;;) {
      if (i_ >= t_.size() || t_[i_] != '"') return false;
      std::string key;
      if (!string(key)) return false;
      skip();
      if (i_ >= t_.size() || t_[i_] != ':') return false;
      ++i_;
      skip();
      nlohmann::json member;
      if (!value(member, depth + 1)) return false;
      // As the library does, a repeated key keeps its last value.
      out[std::move(key)] = std::move(member);
      skip();
      if (i_ >= t_.size()) return false;
      if (t_[i_] == '}') {
        ++i_;
        return true;
      }
      if (t_[i_] != ',') return false;
      ++i_;
      skip();
    }
  }

  bool array(nlohmann::json& out, int depth) {
    ++i_;  // '['
    out = nlohmann::json::array();
    skip();
    if (i_ < t_.size() && t_[i_] == ']') {
      ++i_;
      return true;
    }
    for (;;) {
      nlohmann::json element;
      if (!value(element, depth + 1)) return false;
      out.push_back(std::move(element));
      skip();
      if (i_ >= t_.size()) return false;
      if (t_[i_] == ']') {
        ++i_;
        return true;
      }
      if (t_[i_] != ',') return false;
      ++i_;
      skip();
    }
  }

  // A string literal at `i_`: runs without escapes are copied whole, eight bytes looked at a time.
  bool string(std::string& out) {
    ++i_;  // the opening quote
    // The closing quote is the first one not escaped; the text is never shorter than what it says.
    std::size_t end = i_;
    for (;;) {
      const void* q = std::memchr(t_.data() + end, '"', t_.size() - end);
      if (!q) return false;
      end = static_cast<std::size_t>(static_cast<const char*>(q) - t_.data());
      std::size_t backslashes = 0;
      while (end - backslashes > i_ && t_[end - backslashes - 1] == '\\') ++backslashes;
      if (backslashes % 2 == 0) break;
      ++end;
    }
    // A long text (a mail sent back) goes into a kept buffer (big_buffers.h).
    if (end - i_ >= big_buffers::kMinBytes) out = big_buffers::take(end - i_);
    else out.reserve(end - i_);
    while (i_ < end) {
      std::size_t run = i_;
      while (run + 8 <= end) {
        std::uint64_t w;
        std::memcpy(&w, t_.data() + run, 8);
        if (has_special(w)) break;
        run += 8;
      }
      while (run < end && t_[run] != '\\' && static_cast<unsigned char>(t_[run]) >= 0x20) ++run;
      out.append(t_.data() + i_, run - i_);
      i_ = run;
      if (i_ == end) break;
      if (t_[i_] != '\\') return false;  // a control character must be escaped
      if (!escape(out)) return false;
    }
    i_ = end + 1;
    return is_valid_utf8(out);
  }

  bool escape(std::string& out) {
    if (i_ + 1 >= t_.size()) return false;
    const char c = t_[i_ + 1];
    i_ += 2;
    switch (c) {
      case '"': out.push_back('"'); return true;
      case '\\': out.push_back('\\'); return true;
      case '/': out.push_back('/'); return true;
      case 'b': out.push_back('\b'); return true;
      case 'f': out.push_back('\f'); return true;
      case 'n': out.push_back('\n'); return true;
      case 'r': out.push_back('\r'); return true;
      case 't': out.push_back('\t'); return true;
      case 'u': break;
      default: return false;
    }
    auto unit = [&](std::uint32_t& v) {
      if (i_ + 4 > t_.size()) return false;
      v = 0;
      for (int k = 0; k < 4; ++k) {
        const int h = hex_value(t_[i_ + static_cast<std::size_t>(k)]);
        if (h < 0) return false;
        v = v * 16 + static_cast<std::uint32_t>(h);
      }
      i_ += 4;
      return true;
    };
    std::uint32_t cp = 0;
    if (!unit(cp)) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      std::uint32_t low = 0;
      if (i_ + 2 > t_.size() || t_[i_] != '\\' || t_[i_ + 1] != 'u') return false;
      i_ += 2;
      if (!unit(low) || low < 0xDC00 || low > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(out, cp);
    return true;
  }

  std::string_view t_;
  std::size_t i_ = 0;
};

}  // namespace

nlohmann::json read_json(std::string_view text) {
  nlohmann::json out;
  if (Reader(text).document(out)) return out;
  // Whatever this reader does not take, the library reads (and rejects) as it always did.
  return nlohmann::json::parse(text, nullptr, false);
}

}  // namespace velmora
