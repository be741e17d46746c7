// Fills one user database for the page's start-up benchmark (bench/page_startup.js): one account, its six
// mailboxes, and N mails of the usual mixture (mostly plain text, some HTML, some with a base64
// attachment; 1-64 KB, log-uniform), a quarter of them unread, one in ten a reply to one of the twenty
// mails before it (its thread). Every word of the mixture is in nearly every mail; two planted words are
// in 100 ("quokka") and 10,000 ("wombat") mails, spread evenly over the store, whatever its size (of
// 10,000 mails or more; for the search's figures). The mails go through the store's batch
// write, a thousand to a transaction, as a sync stores what it fetched (a transaction per mail, flushed
// to disk each time, made some 100 mails a second). An optional fifth argument caps a mail's size in KB
// (1 to 64; the same mixture, the larger bodies cut to that size): a million mails of the full sizes
// would take some 30 GB of disk.
// Usage: page_seed <configuration directory> <user id> <account e-mail> <count> [largest KB]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "database/database.h"

namespace {

using velmora::AccountRecord;
using velmora::MailboxRecord;
using velmora::MailRecord;

std::string rfc2822(std::int64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  return buf;
}

class Words {
 public:
  explicit Words(std::mt19937_64& rng) : rng_(rng) {}
  std::string sentence(int n) {
    static const char* words[] = {"faktura", "spotkanie", "projekt", "raport", "termin", "klient", "umowa", "oferta",
                                  "meeting", "invoice", "update", "review", "plan", "budget", "team", "release"};
    std::string s;
    for (int i = 0; i < n; ++i) {
      if (i) s += ' ';
      s += words[rng_() % 16];
    }
    return s;
  }
  std::string body(std::size_t size, int kind) {
    std::string s = "Content-Type: text/plain; charset=utf-8\r\n\r\n";
    if (kind == 1) s = "Content-Type: text/html; charset=utf-8\r\n\r\n<html><body>";
    if (kind == 2)
      s = "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n--b1\r\nContent-Type: text/plain\r\n\r\n" + sentence(40) +
          "\r\n--b1\r\nContent-Type: application/pdf; name=\"a.pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\n";
    static const char* b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    while (s.size() < size) {
      if (kind == 2) {
        for (int i = 0; i < 76; ++i) s += b64[rng_() % 64];
        s += "\r\n";
      } else if (kind == 1) {
        s += "<p>" + sentence(12) + "</p>\n";
      } else {
        s += sentence(12) + ".\r\n";
      }
    }
    if (kind == 1) s += "</body></html>";
    if (kind == 2) s += "--b1--\r\n";
    return s;
  }

 private:
  std::mt19937_64& rng_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    std::fprintf(stderr, "usage: %s <config dir> <user id> <account e-mail> <count> [largest KB]\n", argv[0]);
    return 2;
  }
  const double largest_kb = argc == 6 ? std::atof(argv[5]) : 64.0;
  if (!(largest_kb >= 1.0 && largest_kb <= 64.0)) {
    std::fprintf(stderr, "the largest size is 1 to 64 KB\n");
    return 2;
  }
  velmora::AppHandle app;
  app.config_dir_override = argv[1];
  const std::string user = argv[2], email = argv[3];
  const int count = std::atoi(argv[4]);
  auto db = velmora::DatabaseManager::open(app, user);
  if (!db) {
    std::fprintf(stderr, "open: %s\n", db.error().c_str());
    return 1;
  }
  AccountRecord a;
  a.id = "account-1";
  a.email = email;
  a.password = "bench";
  a.server = "";
  a.port = 993;
  a.ssl = true;
  a.smtp_ssl = true;
  a.enabled = true;
  if (auto r = db->save_account(a); !r) return std::fprintf(stderr, "account: %s\n", r.error().c_str()), 1;
  const char* types[] = {"inbox", "sent", "drafts", "trash", "archive", "spam"};
  const char* names[] = {"Inbox", "Sent", "Drafts", "Trash", "Archive", "Spam"};
  for (int i = 0; i < 6; ++i) {
    MailboxRecord m;
    m.id = a.id + "-" + types[i];
    m.name = names[i];
    m.mailbox_type = types[i];
    m.account_id = a.id;
    m.enabled = true;
    if (auto r = db->save_mailbox(m); !r) return std::fprintf(stderr, "mailbox: %s\n", r.error().c_str()), 1;
  }
  std::mt19937_64 rng(20240601);
  Words words(rng);
  // Mail i carries a planted word when i falls on its step: 100 and 10,000 mails of the store.
  const auto planted = [&](int i, int mails) { return count >= mails && i % (count / mails) == (count / mails) / 2; };
  std::vector<std::string> recent(20);
  std::vector<MailRecord> batch;
  const auto started = std::chrono::steady_clock::now();
  auto store = [&](int done) {
    auto saved = db->save_fetched_mails(batch);
    if (!saved) return std::fprintf(stderr, "mails before %d: %s\n", done, saved.error().c_str()), false;
    for (const auto& r : *saved)
      if (!r) return std::fprintf(stderr, "a mail before %d: %s\n", done, r.error().c_str()), false;
    batch.clear();
    // The log is emptied only while nobody writes, so under a writer that never pauses it grows by the
    // whole store (some 20 GB for a million mails): it is emptied here every 50,000 mails.
    if (done % 50000 == 0) {
      auto conn = db->get_connection();
      sqlite3_exec(conn.get(), "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (done % 20000 == 0 || done == count) std::fprintf(stderr, "%d mails (%.0f a second)\n", done, done / s);
    return true;
  };
  for (int i = 0; i < count; ++i) {
    MailRecord m;
    // Most mail in the inbox, the rest spread over sent, archive and trash.
    const int where = static_cast<int>(rng() % 20);
    m.mailbox_type = where < 14 ? "inbox" : where < 17 ? "archive" : where < 19 ? "sent" : "trash";
    m.id = email + "-" + m.mailbox_type + "-" + std::to_string(i + 1);
    const bool reply = i >= 20 && rng() % 10 == 0;
    m.subject = reply ? "Re: " + recent[rng() % 20] : words.sentence(5);
    recent[static_cast<std::size_t>(i) % recent.size()] = reply ? m.subject.substr(4) : m.subject;
    m.from_email = "sender" + std::to_string(rng() % 300) + "@example.com";
    m.to_email = email;
    m.date = rfc2822(1'600'000'000 + static_cast<std::int64_t>(i) * 1800);
    const double kb =
        std::min(largest_kb, std::exp(std::uniform_real_distribution<double>(0.0, std::log(64.0))(rng)));
    const int kind = static_cast<int>(rng() % 10) < 7 ? 0 : static_cast<int>(rng() % 10) < 8 ? 1 : 2;
    m.content = words.body(static_cast<std::size_t>(kb * 1024), kind);
    for (const auto& [word, mails] : {std::pair{"quokka", 100}, std::pair{"wombat", 10000}})
      if (planted(i, mails)) {
        // At the start of the text, past the headers of its part (and the HTML's opening tags).
        std::size_t at = m.content.find("\r\n\r\n", m.content.find("text/")) + 4;
        if (m.content.compare(at, 12, "<html><body>") == 0) at += 12;
        m.content.insert(at, std::string(word) + " ");
      }
    m.preview = m.subject;
    m.unread = rng() % 4 == 0;
    m.account_email = email;
    batch.push_back(std::move(m));
    if ((batch.size() == 1000 || i + 1 == count) && !store(i + 1)) return 1;
  }
  return 0;
}
