// The credential detector and the rule classifier on large and hostile mail: a 5 MB base64 body
// (scanned raw and decoded), text dense with login words on long lines, and the rule classifier.
// Run a Release build: build-x/bench/classify_bench.
#include <benchmark/benchmark.h>

#include <string>

#include "classify/classifier.h"
#include "common/base64.h"

namespace velmora {
namespace {

std::string base64_lines(const std::string& bytes) {
  const std::string flat = base64_encode(bytes);
  std::string out;
  out.reserve(flat.size() + flat.size() / 38);
  for (std::size_t i = 0; i < flat.size(); i += 76) out.append(flat, i, 76).append("\r\n");
  return out;
}

MailRecord base64_mail(std::size_t body_bytes, const std::string& tail) {
  std::string text;
  while (text.size() < body_bytes * 3 / 4)
    text += "Zażółć gęślą jaźń, lorem ipsum dolor sit amet 0123456789 login e-mail hasło\r\n";
  MailRecord m;
  m.subject = "Raport kwartalny";
  m.from_email = "anna@firma.pl";
  m.to_email = "jan@firma.pl";
  m.preview = "Raport kwartalny";
  m.content = "From: anna@firma.pl\r\nSubject: Raport\r\nMIME-Version: 1.0\r\n"
              "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
              base64_lines(text + tail);
  return m;
}

void BM_Base64Body5MB_Clean(benchmark::State& state) {
  const MailRecord mail = base64_mail(5u << 20, "");
  for (auto _ : state) benchmark::DoNotOptimize(is_ai_sensitive_mail(mail));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(mail.content.size()));
}
BENCHMARK(BM_Base64Body5MB_Clean)->Unit(benchmark::kMillisecond);

void BM_Base64Body5MB_CodeAtEnd(benchmark::State& state) {
  const MailRecord mail = base64_mail(5u << 20, "kod jednorazowy: 123456\r\n");
  for (auto _ : state) benchmark::DoNotOptimize(is_ai_sensitive_mail(mail));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(mail.content.size()));
}
BENCHMARK(BM_Base64Body5MB_CodeAtEnd)->Unit(benchmark::kMillisecond);

// Login words every few characters on lines without a password word: the worst case of the login
// pair pattern, which keeps many open windows of 80 and 160 characters.
void BM_LoginWordsDense5MB(benchmark::State& state) {
  MailRecord mail;
  std::string line;
  for (int i = 0; i < 20; ++i) line += "login email ";
  line += "\n";
  while (mail.content.size() < (5u << 20)) mail.content += line;
  for (auto _ : state) benchmark::DoNotOptimize(is_ai_sensitive_mail(mail));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(mail.content.size()));
}
BENCHMARK(BM_LoginWordsDense5MB)->Unit(benchmark::kMillisecond);

void BM_RuleClassifier(benchmark::State& state) {
  MailRecord mail;
  mail.from_email = "Anna Nowak <anna.nowak@firma.example>";
  mail.subject = "Odp: Spotkanie w piątek";
  for (auto _ : state) benchmark::DoNotOptimize(MailClassifier::classify(mail));
}
BENCHMARK(BM_RuleClassifier);

}  // namespace
}  // namespace velmora

BENCHMARK_MAIN();
