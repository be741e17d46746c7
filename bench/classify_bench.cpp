// The credential detector and the rule classifier on large and hostile mail: a 5 MB base64 body
// (scanned raw and decoded), a 200 KB HTML newsletter, hostile HTML and text dense with code and login
// words, the rule classifier, and the detector's first call in a fresh process (what it builds first).
// Run a Release build: build-x/bench/classify_bench.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// The line's login and password words pair up across lines, so this body is flagged by the login pair.
constexpr const char* kLoginLine = "Zażółć gęślą jaźń, lorem ipsum dolor sit amet 0123456789 login e-mail hasło\r\n";
// Prose with numbers, prices and dates and no credential wording: every scan runs to the end.
constexpr const char* kProseLine =
    "Zamówienie nr 4000123 z 12.06.2024: 1 299,00 zł, lorem ipsum dolor sit amet, Zażółć gęślą jaźń.\r\n";

MailRecord base64_mail(std::size_t body_bytes, const std::string& tail, const char* line = kLoginLine) {
  std::string text;
  while (text.size() < body_bytes * 3 / 4) text += line;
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

void BM_Base64Body5MB_Prose(benchmark::State& state) {
  const MailRecord mail = base64_mail(5u << 20, "", kProseLine);
  if (is_ai_sensitive_mail(mail)) state.SkipWithError("the prose body was flagged");
  for (auto _ : state) benchmark::DoNotOptimize(is_ai_sensitive_mail(mail));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(mail.content.size()));
}
BENCHMARK(BM_Base64Body5MB_Prose)->Unit(benchmark::kMillisecond);

void BM_Base64Body5MB_ProseCodeAtEnd(benchmark::State& state) {
  const MailRecord mail = base64_mail(5u << 20, "Twój kod weryfikacyjny to 592637\r\n", kProseLine);
  for (auto _ : state) benchmark::DoNotOptimize(is_ai_sensitive_mail(mail));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(mail.content.size()));
}
BENCHMARK(BM_Base64Body5MB_ProseCodeAtEnd)->Unit(benchmark::kMillisecond);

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

// A newsletter as mailers send it: plain and quoted-printable HTML alternatives, tables, inline styles,
// entities, tracking links, prices, dates and order numbers; about 200 KB of HTML.
MailRecord html_mail(const std::string& tail) {
  std::string html = "<html><head><style>td{font-family:Arial}.btn{color:#fff}</style></head><body><table>";
  for (int i = 0; html.size() < 200u * 1024; ++i) {
    html += "<tr><td class=\"item\" style=\"padding:4px 8px;color:#333333\"><a href=\"https://click.example.com/"
            "track?u=" + std::to_string(100000 + i) + "&amp;id=a1b2c3d4e5\">Zam&oacute;wienie nr " +
            std::to_string(4000000 + i) + "</a></td><td>12.0" + std::to_string(i % 10) +
            ".2024</td><td>1&nbsp;299,00&nbsp;z&#322;</td><td><b>Nowo&#347;&#263;</b> w sklepie &ndash; "
            "sprawd&#378; ofert&#281; &amp; promocje</td></tr>\n";
  }
  html += "</table>" + tail + "</body></html>";
  // Quoted-printable: '=' escaped, lines cut at 76 with soft breaks.
  std::string qp, line;
  for (char ch : html) {
    std::string piece = ch == '=' ? std::string("=3D") : ch == '\n' ? std::string("\r\n") : std::string(1, ch);
    if (ch != '\n' && line.size() + piece.size() > 75) {
      qp += line + "=\r\n";
      line.clear();
    }
    if (ch == '\n') {
      qp += line + piece;
      line.clear();
    } else {
      line += piece;
    }
  }
  qp += line;
  MailRecord m;
  m.subject = "Nowości tygodnia";
  m.from_email = "sklep@example.com";
  m.to_email = "jan@firma.pl";
  m.preview = "Nowości tygodnia";
  m.content = "From: sklep@example.com\r\nSubject: =?utf-8?Q?Nowo=C5=9Bci?=\r\nMIME-Version: 1.0\r\n"
              "Content-Type: multipart/alternative; boundary=\"b1\"\r\n\r\n"
              "--b1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nNowości tygodnia w sklepie.\r\n"
              "--b1\r\nContent-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n" +
              qp + "\r\n--b1--\r\n";
  return m;
}

void BM_Html200KB_Clean(benchmark::State& state) {
  const MailRecord mail = html_mail("");
  for (auto _ : state) benchmark::DoNotOptimize(is_ai_sensitive_mail(mail));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(mail.content.size()));
}
BENCHMARK(BM_Html200KB_Clean)->Unit(benchmark::kMillisecond);

void BM_Html200KB_CodeAtEnd(benchmark::State& state) {
  const MailRecord mail = html_mail("<p>Tw&oacute;j kod weryfikacyjny to <b>592&#8203;637</b></p>");
  for (auto _ : state) benchmark::DoNotOptimize(is_ai_sensitive_mail(mail));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(mail.content.size()));
}
BENCHMARK(BM_Html200KB_CodeAtEnd)->Unit(benchmark::kMillisecond);

// Hostile HTML: unclosed tags, runs of entities and invisible characters, code words next to numbers
// that are no codes, all in one 200 KB text part.
void BM_HostileHtml200KB(benchmark::State& state) {
  std::string html;
  while (html.size() < 200u * 1024)
    html += "<b <i code&nbsp;&#8203;&shy; kod to 12 <a href=https://x.example/login?token= <<<< your code is "
            "\xc2\xad\xe2\x80\x8b K7P 2024-06-15 &amp;&amp;&#x;&#99999999; \xd0\xbe\xd1\x80 ";
  MailRecord mail;
  mail.content = "From: a@example.com\r\nMIME-Version: 1.0\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" + html;
  for (auto _ : state) benchmark::DoNotOptimize(is_ai_sensitive_mail(mail));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(mail.content.size()));
}
BENCHMARK(BM_HostileHtml200KB)->Unit(benchmark::kMillisecond);

void BM_RuleClassifier(benchmark::State& state) {
  MailRecord mail;
  mail.from_email = "Anna Nowak <anna.nowak@firma.example>";
  mail.subject = "Odp: Spotkanie w piątek";
  for (auto _ : state) benchmark::DoNotOptimize(MailClassifier::classify(mail));
}
BENCHMARK(BM_RuleClassifier);

// A short mail, clean or with a code, as the first one a process checks.
MailRecord short_mail(bool with_code) {
  MailRecord m;
  m.subject = with_code ? "Your Acme account" : "Spotkanie w piątek";
  m.from_email = "anna@firma.pl";
  m.to_email = "jan@firma.pl";
  m.content = std::string("From: anna@firma.pl\r\nSubject: Info\r\nMIME-Version: 1.0\r\n"
                          "Content-Type: text/plain; charset=utf-8\r\n\r\nDzień dobry,\r\n") +
              (with_code ? "Your verification code is 592637\r\n" : "do zobaczenia w piątek o 10:00.\r\n");
  return m;
}

// The child's part: one call in a process that has built nothing yet; prints its time in nanoseconds.
int first_call(bool with_code) {
  const MailRecord mail = short_mail(with_code);
  const auto start = std::chrono::steady_clock::now();
  const bool flagged = is_ai_sensitive_mail(mail);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
  if (flagged != with_code) return 1;
  std::printf("%lld\n", static_cast<long long>(ns.count()));
  return 0;
}

// Each iteration runs this program again (a fork would inherit what the other cases built) and takes the
// time of its first call.
void first_call_in_fresh_process(benchmark::State& state, const char* mode) {
  for (auto _ : state) {
    int out[2];
    if (pipe(out) != 0) return state.SkipWithError("pipe");
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      execl("/proc/self/exe", "classify_bench", mode, static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    char buf[64] = {};
    const ssize_t n = read(out[0], buf, sizeof buf - 1);
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (n <= 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return state.SkipWithError("the child failed");
    state.SetIterationTime(static_cast<double>(std::strtoll(buf, nullptr, 10)) * 1e-9);
  }
}

void BM_FirstCallInFreshProcess_Clean(benchmark::State& state) { first_call_in_fresh_process(state, "--first-call-clean"); }
BENCHMARK(BM_FirstCallInFreshProcess_Clean)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_FirstCallInFreshProcess_Code(benchmark::State& state) { first_call_in_fresh_process(state, "--first-call-code"); }
BENCHMARK(BM_FirstCallInFreshProcess_Code)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmora

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--first-call-clean") == 0) return velmora::first_call(false);
  if (argc == 2 && std::strcmp(argv[1], "--first-call-code") == 0) return velmora::first_call(true);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
