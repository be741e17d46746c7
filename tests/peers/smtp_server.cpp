/*
 * Runs a Python SMTP server as a child process and learns what it did from the files in its output
 * folder. start() forks the child and polls its log until READY appears; the destructor ends and
 * reaps it. received() and events() read the folder anew on each call, so they show what has been
 * written by then.
 */
#include "peers/smtp_server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "peers/dovecot_server.h"

namespace velmora::peers {
namespace {

// A file that cannot be opened reads as an empty string; start() relies on this while the child
// has not yet created its log.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

const char* mode_word(SmtpMode mode) {
  switch (mode) {
    case SmtpMode::kStartTls: return "starttls";
    case SmtpMode::kImplicit: return "implicit";
    case SmtpMode::kNoStartTls: return "nostarttls";
    case SmtpMode::kNoAuth: return "noauth";
  }
  return "starttls";
}

}  // namespace

Result<std::unique_ptr<SmtpServer>> SmtpServer::start(const std::filesystem::path& dir, const CertAndKey& cert,
                                                      SmtpMode mode, std::string user, std::string password) {
  // Numbers the folders smtp1, smtp2 and so on, so servers started under one `dir` in this process
  // do not share a log or mails.
  static int n = 0;
  std::unique_ptr<SmtpServer> s(new SmtpServer());
  s->out_ = dir / ("smtp" + std::to_string(++n));
  std::error_code ec;
  std::filesystem::create_directories(s->out_, ec);
  if (ec) return fail("cannot create " + s->out_.string());
  auto port = free_loopback_port();
  if (!port) return fail(port.error());
  s->port_ = *port;

  // From the source tree's root, not __FILE__: a compiler cache may make __FILE__ relative to the build.
  const std::string script = (std::filesystem::path(VELMORA_SOURCE_DIR) / "tests" / "peers" / "smtp_server.py").string();
  const std::string log = (s->out_ / "server.log").string();
  const std::string port_text = std::to_string(s->port_);
  // argv only points into these strings, so they are named locals that live past the fork.
  const std::string cert_path = cert.cert.string(), key_path = cert.key.string(), out = s->out_.string();
  const char* argv[] = {"/usr/bin/python3", script.c_str(), "--port", port_text.c_str(), "--mode", mode_word(mode),
                        "--cert", cert_path.c_str(), "--key", key_path.c_str(), "--user", user.c_str(),
                        "--password", password.c_str(), "--out", out.c_str(), nullptr};
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) return fail("cannot fork");
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, no death signal would come; the changed parent
    // pid reveals that.
    if (::getppid() != parent) ::_exit(127);
    int in = ::open("/dev/null", O_RDONLY);
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (in < 0 || fd < 0) ::_exit(127);
    ::dup2(in, STDIN_FILENO);
    ::dup2(fd, STDOUT_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::execv(argv[0], const_cast<char**>(argv));
    ::_exit(127);
  }
  // From here the destructor owns the child, so the timeout return below also stops it.
  s->pid_ = pid;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      // Already reaped, so the destructor must not signal a pid the system may have reused.
      s->pid_ = -1;
      return fail("the SMTP server exited: " + read_file(log));
    }
    if (read_file(log).find("READY") != std::string::npos) return s;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return fail("the SMTP server did not start in time: " + read_file(log));
}

SmtpServer::~SmtpServer() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int status = 0;
  // Zero means still running; a reaped child or an error ends the loop.
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::vector<ReceivedMail> SmtpServer::received() const {
  std::vector<ReceivedMail> out;
  // Mails are numbered from 1 and the first gap ends the list: with 1.json, 2.json and 4.json, two
  // are returned.
  for (int i = 1;; ++i) {
    const auto json = out_ / (std::to_string(i) + ".json");
    if (!std::filesystem::exists(json)) break;
    ReceivedMail m;
    // Malformed JSON throws nothing: the mail is still listed, with a discarded value as its
    // envelope.
    m.envelope = nlohmann::json::parse(read_file(json), nullptr, false);
    m.bytes = read_file(out_ / (std::to_string(i) + ".eml"));
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<std::string> SmtpServer::events() const {
  std::vector<std::string> out;
  std::istringstream lines(read_file(out_ / "events.log"));
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

}  // namespace velmora::peers
