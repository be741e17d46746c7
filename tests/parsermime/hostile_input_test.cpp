// Malformed and hostile messages: every entry point returns (a value or its error), nothing crashes.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "parsermime/attachments.h"
#include "parsermime/extract_image_from_mime.h"
#include "common/utf8.h"
#include "parsermime/mime_header.h"
#include "parsermime/mime_text.h"
#include "parsermime/readable_content.h"
#include "parsermime/support/mime_test_util.h"

namespace velmora {
namespace {

using testing_mime::cpython;
using testing_mime::fixture;
using testing_mime::message;

void run_all(const std::string& raw) {
  (void)parse_attachments_from_mime(raw);
  (void)extract_images_from_mime(raw);
  auto text = extract_readable_content_from_mime(raw);
  if (!text) {
    EXPECT_TRUE(text.error().starts_with("Błąd parsowania MIME: "));
  }
  (void)decode_mime_header(raw.substr(0, 4096));
  EXPECT_TRUE(is_valid_utf8(stored_message_text(raw)));
}

std::string deep_multipart(int levels) {
  std::string body;
  for (int i = 0; i < levels; ++i)
    body += "--b" + std::to_string(i) + "\r\nContent-Type: multipart/mixed; boundary=b" + std::to_string(i + 1) +
            "\r\n\r\n";
  body += "--b" + std::to_string(levels) + "\r\nContent-Type: image/png\r\n\r\npng\r\n";
  return message({"Content-Type: multipart/mixed; boundary=b0"}, body);
}

template <std::size_t N>
std::string with_nuls(const char (&text)[N]) { return std::string(text, N - 1); }

TEST(HostileInput, SpecificShapes) {
  const std::string huge_name(1 << 20, 'A');
  const std::string cases[] = {
      with_nuls("Subject: a\0b\r\nContent-Type: image/png\0; name=x\r\n\r\nbody\0tail"),
      message({"Content-Type: application/pdf; name=\"" + huge_name + "\""}, "x"),
      message({"Content-Type: multipart/mixed; boundary=\"\""}, "--\r\n\r\nx\r\n----\r\n"),
      message({"Content-Type: multipart/mixed"}, "no boundary at all"),
      // No boundary to be read, and a parameter name of NULs and 8-bit bytes: asking the library for the
      // boundary made it write the header anew, gigabytes long.
      with_nuls("Content-Type:multipart/a;b\0\0\0\0\0\0\xd9\xd9\xd9\xd9\xd9" "B\0\0\0nday=\xff"),
      message({"Content-Type: multipart/mixed; boundary=z"}, "--z\r\n--z\r\n--z--"),
      message({"Content-Type: /", "Content-Disposition: ;;;=\"\""}, "x"),
      message({"Content-Type: image/png", "Content-Transfer-Encoding: base64"}, "====\r\n!!!!\r\n"),
      message({"Content-Type: image/png", "Content-Transfer-Encoding: quoted-printable"}, "=\r\n=Z=\r\n="),
      message({"Content-Type: image/png", "Content-Transfer-Encoding: x-uuencode"}, "begin 644 x\r\nM\r\n"),
      message({"Content-Type: text/plain; charset=no-such-charset"}, "\xFF\xFE\xC3"),
      message({"Content-Type: text/html; charset=utf-16"}, "\xFF"),
      message({"Content-Type: message/rfc822"}, ""),
      message({"Content-Type: message/rfc822", "Content-Disposition: attachment"}, "garbage without headers"),
      message({"Content-Disposition: attachment; filename*=UTF-8''%ZZ%C5"}, "x"),
      message({"Content-Disposition: attachment; filename*0*=bogus''%FF; filename*5=gap"}, "x"),
      message({"Content-Type: image/png", "Content-ID: =?utf-8?B?PD4=?="}, "x"),
      deep_multipart(3000),
      deep_multipart(3000) + "\xFF",
      message({"Content-Type: multipart/mixed; boundary=b", "X-Raw: \xFF\xFE"},
              "--b\r\nContent-Type: text/plain; charset=utf-16\r\nX-Name: \xC5\r\n\r\n\xFF\0\r\n--b--"),
  };
  for (const auto& raw : cases) run_all(raw);
  EXPECT_EQ(parse_attachments_from_mime(cases[1]).size(), 1u);
  EXPECT_EQ(parse_attachments_from_mime(cases[1])[0].filename.size(), huge_name.size());
}

TEST(HostileInput, HugeHeaderText) {
  std::string header;
  for (int i = 0; i < 20000; ++i) header += "=?utf-8?q?a?= =?x?";
  EXPECT_FALSE(decode_mime_header(header).empty());
  EXPECT_EQ(decode_mime_header(std::string(100000, '?')), std::string(100000, '?'));
  // Many openers that never close: copied as they are (and in linear time).
  std::string open_words;
  for (int i = 0; i < 200000; ++i) open_words += "=?a?b?c ";
  EXPECT_EQ(decode_mime_header("=?utf-8?q?x?= y" + open_words), "x y" + open_words.substr(0, open_words.size() - 1));
  // A NUL charset label is unknown (UTF-8); the decoded NUL byte is a character of the text, shown as U+FFFD.
  EXPECT_EQ(decode_mime_header(std::string("=?\0?B?AA==?=", 12)), "\uFFFD");
}

// Random byte damage to real messages: cut, flip, duplicate and drop bytes, with a fixed seed.
TEST(HostileInput, MutatedMessages) {
  std::vector<std::string> seeds = {fixture("mixed.eml"), fixture("names.eml"), fixture("hostile.eml"),
                                    fixture("forwarded.eml")};
  for (const char* f : {"msg_02.txt", "msg_07.txt", "msg_13.txt", "msg_15.txt", "msg_22.txt", "msg_36.txt",
                        "msg_38.txt", "msg_45.txt"})
    seeds.push_back(cpython(f));
  std::mt19937 rng(20240501);
  for (int round = 0; round < 600; ++round) {
    std::string raw = seeds[round % seeds.size()];
    std::uniform_int_distribution<int> ops(1, 8);
    for (int k = ops(rng); k > 0 && !raw.empty(); --k) {
      std::uniform_int_distribution<std::size_t> at(0, raw.size() - 1);
      std::size_t p = at(rng);
      switch (rng() % 4) {
        case 0: raw[p] = static_cast<char>(rng()); break;
        case 1: raw.erase(p, std::min<std::size_t>(raw.size() - p, rng() % 64)); break;
        case 2: raw.insert(p, raw.substr(p, rng() % 128)); break;
        default: raw.resize(p); break;
      }
    }
    run_all(raw);
  }
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

// The parser is shared process state (initialised once): parsing on many threads at once must work.
TEST(HostileInput, ParallelParsing) {
  const std::string mixed = testing_mime::fixture("mixed.eml");
  const std::string names = testing_mime::fixture("names.eml");
  std::vector<std::thread> threads;
  std::vector<int> wrong(8, 0);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        if (parse_attachments_from_mime(t % 2 ? mixed : names).size() != (t % 2 ? 3u : 4u)) ++wrong[t];
        if (extract_images_from_mime(mixed).size() != 1u) ++wrong[t];
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, std::vector<int>(8, 0));
}

}  // namespace
}  // namespace velmora
