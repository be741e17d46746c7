/*
 * Runs a private Dovecot IMAP server for the tests. start() lays out a Maildir, a password file
 * and a configuration in one directory, picks free loopback ports, and has launch() fork Dovecot
 * and wait until that very process listens; a lost port means another attempt with new ones.
 * Afterwards folders and messages are changed directly on disk, behind the server's back, with
 * folder_dir() mapping IMAP names to directories. pid_ is positive only while there is a child to
 * end, which stop() and the destructor rely on.
 */
#include "peers/dovecot_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace velmora::peers {

namespace fs = std::filesystem;

// Binds to port 0, which makes the kernel choose a free port, reads the choice back and closes the
// socket. The port is not reserved after that: another process can take it before Dovecot binds
// it, which is why start() tries more than once.
Result<std::uint16_t> free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return fail("bind failed");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

namespace {

// The inodes of the sockets listening on 127.0.0.1:`port`, from the kernel's table.
std::vector<std::string> loopback_listeners(std::uint16_t port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the column names
  char wanted[16];
  std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
  std::vector<std::string> inodes;
  while (std::getline(in, line)) {
    std::istringstream row(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    // The inode is the tenth column; the nine before it are read to get there.
    row >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    // State 0A is a listening socket. Accepted connections have the same local address and are
    // left out by it.
    if (local == wanted && state == "0A") inodes.push_back(inode);
  }
  return inodes;
}

// Whether process `pid` holds the socket listening on 127.0.0.1:`port`. A port that accepts is not enough:
// between our pick of a free port and Dovecot's bind, a server of another test can take it, and ours then
// fails to bind while the port answers for the other one (with another test's certificate).
bool listens_in(pid_t pid, std::uint16_t port) {
  const auto inodes = loopback_listeners(port);
  std::error_code ec;
  // If the process is gone or its folder cannot be opened, `ec` makes the loop empty and the
  // answer is false.
  for (const auto& fd : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd", ec)) {
    // An open socket shows up here as a link to `socket:[inode]`, which ties the process to a row
    // of the kernel's table.
    const std::string target = fs::read_symlink(fd.path(), ec).string();
    for (const auto& inode : inodes)
      if (target == "socket:[" + inode + "]") return true;
  }
  return false;
}

// Only tells that someone answers on the port; listens_in() tells who.
bool port_accepts(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

Result<void> write_file(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Closed before the check, because data still in the buffer can fail to reach the disk only now.
  // A file that did not open fails the same check.
  out.close();
  if (!out) return fail("cannot write " + path.string());
  return {};
}

// Uses lchown, so a symbolic link is changed itself and not what it points to.
void chown_tree(const fs::path& root, uid_t uid, gid_t gid) {
  ::lchown(root.c_str(), uid, gid);
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); ++it)
    ::lchown(it->path().c_str(), uid, gid);
}

}  // namespace

Result<std::unique_ptr<DovecotServer>> DovecotServer::start(const fs::path& dir, const CertAndKey& cert,
                                                            DovecotOptions options) {
  std::unique_ptr<DovecotServer> server(new DovecotServer());
  server->dir_ = dir;
  server->options_ = std::move(options);
  server->maildir_ = dir / "home" / "Maildir";

  // As root, mail is served as nobody, who must own the mail home; otherwise everything runs as ourselves.
  std::string internal_user;
  if (::geteuid() == 0) {
    passwd* nobody = ::getpwnam("nobody");
    if (!nobody) return fail("no user nobody");
    server->mail_uid_ = nobody->pw_uid;
    server->mail_gid_ = nobody->pw_gid;
  } else {
    server->mail_uid_ = ::geteuid();
    server->mail_gid_ = ::getegid();
    passwd* me = ::getpwuid(::geteuid());
    if (!me) return fail("unknown current user");
    internal_user = me->pw_name;
  }

  std::error_code ec;
  for (const char* sub : {"run", "state"}) fs::create_directories(dir / sub, ec);
  // INBOX is the Maildir itself; the other folders are directories inside it, and only those get
  // the `maildirfolder` marker file.
  std::vector<std::string> folders = {"INBOX"};
  folders.insert(folders.end(), server->options_.folders.begin(), server->options_.folders.end());
  for (const auto& folder : folders) {
    for (const char* sub : {"cur", "new", "tmp"}) fs::create_directories(server->folder_dir(folder) / sub, ec);
    if (folder != "INBOX") {
      if (auto ok = write_file(server->folder_dir(folder) / "maildirfolder", ""); !ok) return fail(ok.error());
    }
  }
  std::string subscriptions;
  // Subscriptions are stored without the namespace prefix, one name per line.
  for (const auto& folder : server->options_.folders) subscriptions += server->local_name(folder) + "\n";
  if (auto ok = write_file(server->maildir_ / "subscriptions", subscriptions); !ok) return fail(ok.error());
  // Has to come after everything in the mail home is written: as root, files made later would
  // belong to root and not to the user who serves the mail.
  chown_tree(dir / "home", server->mail_uid_, server->mail_gid_);

  // This file lies outside the mail home and keeps its owner, so it is made readable for all:
  // Dovecot's processes may run as another user.
  if (auto ok = write_file(dir / "passwd", server->options_.user + ":{PLAIN}" + server->options_.password + "\n");
      !ok)
    return fail(ok.error());
  ::chmod((dir / "passwd").c_str(), 0644);

  // The ports can be lost between the pick and Dovecot's bind, so each round picks new ones and
  // writes the configuration again.
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto port = free_loopback_port();
    if (!port) return fail(port.error());
    server->port_ = *port;
    // Port 0 turns the unencrypted listener off in the configuration, and launch() takes it as
    // nothing to wait for.
    server->plain_port_ = 0;
    if (server->options_.plain_listener) {
      auto plain = free_loopback_port();
      if (!plain) return fail(plain.error());
      // The first port is already released, so the kernel may hand out the same one again; such a
      // round is given up.
      if (*plain == *port) continue;
      server->plain_port_ = *plain;
    }
    std::ostringstream conf;
    // `<` before the certificate paths makes Dovecot read the files. Failed logins are answered
    // without delay to keep the tests fast, and `first_valid_uid = 1` lets mail be served under
    // low user ids as well. The user database is static: every user gets the same uid, gid and
    // home.
    conf << "base_dir = " << (dir / "run").string() << "\n"
         << "state_dir = " << (dir / "state").string() << "\n"
         << "log_path = " << (dir / "dovecot.log").string() << "\n"
         << "info_log_path = " << (dir / "dovecot.log").string() << "\n"
         << "protocols = imap\n"
         << "listen = 127.0.0.1\n"
         << "ssl = required\n"
         << "ssl_cert = <" << cert.cert.string() << "\n"
         << "ssl_key = <" << cert.key.string() << "\n"
         << "ssl_min_protocol = TLSv1.2\n"
         << "auth_mechanisms = plain login\n"
         << "auth_failure_delay = 0\n"
         << "disable_plaintext_auth = no\n"
         << "mail_location = maildir:~/Maildir\n"
         << "mail_max_userip_connections = " << server->options_.max_userip_connections << "\n"
         << "first_valid_uid = 1\n"
         << "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN username_format=%u " << (dir / "passwd").string()
         << "\n}\n"
         << "userdb {\n  driver = static\n  args = uid=" << server->mail_uid_ << " gid=" << server->mail_gid_
         << " home=" << (dir / "home").string() << "\n}\n"
         << "namespace inbox {\n  inbox = yes\n  separator = .\n  prefix = " << server->options_.namespace_prefix
         << "\n";
    // These entries stand inside the namespace block, where mailbox names go without the prefix.
    for (const auto& [folder, flag] : server->options_.special_use)
      conf << "  mailbox \"" << server->local_name(folder) << "\" {\n    special_use = " << flag << "\n  }\n";
    // The empty `chroot` settings matter when the tests do not run as root, since only root may
    // change the root directory.
    conf << "}\n"
         << "service imap-login {\n  chroot =\n  inet_listener imap {\n    port = " << server->plain_port_ << "\n  }\n"
         << "  inet_listener imaps {\n    port = " << server->port_ << "\n    ssl = yes\n  }\n}\n"
         // Failed logins from the tests must not slow the next ones down: no authentication penalty.
         << "service anvil {\n  chroot =\n  unix_listener anvil-auth-penalty {\n    mode = 0\n  }\n}\n";
    // Replaces the capabilities Dovecot announces; when empty, its own list stays.
    if (!server->options_.imap_capability.empty())
      conf << "imap_capability = " << server->options_.imap_capability << "\n";
    // Set only when not running as root: Dovecot cannot switch to its usual service users then, so
    // they are all the current one.
    if (!internal_user.empty()) {
      conf << "default_internal_user = " << internal_user << "\n"
           << "default_login_user = " << internal_user << "\n";
    }
    if (auto ok = write_file(dir / "dovecot.conf", conf.str()); !ok) return fail(ok.error());
    if (auto ok = server->launch(); ok) return server;
    // After a lost port or a timeout the child may still be running; it has to be gone before the
    // next round starts another.
    server->stop();
  }
  return fail("Dovecot did not start: " + server->log());
}

namespace {

// The dovecot binary: on PATH, else where Debian puts it.
std::string dovecot_binary() {
  const char* path = ::getenv("PATH");
  std::string dirs = path ? path : "";
  // Added at the end, so a dovecot on PATH comes first. If PATH is unset, the string starts with a
  // colon, and the empty entry before it is skipped by `end > start` below.
  dirs += ":/usr/sbin:/usr/local/sbin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/dovecot";
    if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

}  // namespace

// Returns success only when the child itself holds every wanted port. On a timeout or a foreign
// server pid_ stays set, and the caller has to call stop().
Result<void> DovecotServer::launch() {
  std::string binary = dovecot_binary();
  if (binary.empty()) return fail("dovecot is not installed");
  std::string conf = (dir_ / "dovecot.conf").string();
  std::string out = (dir_ / "dovecot.out").string();
  // `-F` keeps Dovecot in the foreground, so that the forked pid stays the server's pid. The
  // strings are made before the fork, and the child needs only system calls.
  const char* argv[] = {binary.c_str(), "-F", "-c", conf.c_str(), nullptr};
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) return fail("cannot fork");
  if (pid == 0) {
    // Dovecot goes down with the test program, even when that one crashes.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the test program died before the prctl above, no signal will come any more; a changed
    // parent shows that, and the child ends itself.
    if (::getppid() != parent) ::_exit(127);
    int in = ::open("/dev/null", O_RDONLY);
    // Opened for appending, so the output of earlier attempts is kept for log().
    int log = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (in < 0 || log < 0) ::_exit(127);
    ::dup2(in, STDIN_FILENO);
    ::dup2(log, STDOUT_FILENO);
    ::dup2(log, STDERR_FILENO);
    ::execv(binary.c_str(), const_cast<char**>(argv));
    ::_exit(127);
  }
  pid_ = pid;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // The child has ended and is now reaped. pid_ is cleared because its number may be given to
    // another process, which stop() must not signal.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return fail("dovecot exited");
    }
    // The cheap connect comes first; only when the ports answer is it checked whose they are.
    if (port_accepts(port_) && (plain_port_ == 0 || port_accepts(plain_port_))) {
      if (listens_in(pid_, port_) && (plain_port_ == 0 || listens_in(pid_, plain_port_))) return {};
      return fail("the port was taken by another server");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return fail("dovecot did not listen in time");
}

// May be called again or without a running server; it does nothing then. Dovecot gets 10 seconds
// to end by itself before it is killed, and it is reaped either way.
void DovecotServer::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int status = 0;
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  pid_ = -1;
}

DovecotServer::~DovecotServer() { stop(); }

// With the prefix `INBOX.`, `INBOX.Sent` gives `Sent`. A name without the prefix stays as it is.
std::string DovecotServer::local_name(std::string_view folder) const {
  const std::string_view prefix = options_.namespace_prefix;
  if (!prefix.empty() && folder.substr(0, prefix.size()) == prefix) folder.remove_prefix(prefix.size());
  return std::string(folder);
}

// `INBOX.Sent` lies in `Maildir/.Sent`. Nesting is in the name only: `INBOX.A.B` is `.A.B`, beside
// `.A` and not in it.
fs::path DovecotServer::folder_dir(std::string_view folder) const {
  if (folder == "INBOX") return maildir_;
  return maildir_ / ("." + local_name(folder));
}

// The new folder is not subscribed. A folder that already exists keeps its messages, and the call
// succeeds.
Result<void> DovecotServer::create_folder(std::string_view folder) {
  std::error_code ec;
  for (const char* sub : {"cur", "new", "tmp"}) fs::create_directories(folder_dir(folder) / sub, ec);
  if (ec) return fail("cannot create folder: " + ec.message());
  if (auto ok = write_file(folder_dir(folder) / "maildirfolder", ""); !ok) return ok;
  chown_tree(folder_dir(folder), mail_uid_, mail_gid_);
  return {};
}

Result<void> DovecotServer::remove_folder(std::string_view folder) {
  // INBOX's directory is the whole Maildir, so removing it would take every other folder along.
  if (folder == "INBOX") return fail("INBOX cannot be removed");
  std::error_code ec;
  fs::remove_all(folder_dir(folder), ec);
  if (ec) return fail("cannot remove folder: " + ec.message());
  return {};
}

// The message is written in `tmp` and then renamed into place, so the server never sees half of
// it. It is given to the mail user before the rename for the same reason.
Result<void> DovecotServer::deliver(std::string_view folder, std::string_view message, bool seen) {
  fs::path dir = folder_dir(folder);
  // Dovecot gives new files their UIDs in name order: the counter is padded so that this is delivery order.
  char counter[16];
  // Without the padding, 10 would sort before 2 among messages delivered in the same second.
  std::snprintf(counter, sizeof counter, "%08u", ++delivered_);
  std::string name = std::to_string(::time(nullptr)) + ".V" + std::to_string(::getpid()) + "I" + counter +
                     ".velmora-test";
  fs::path tmp = dir / "tmp" / name;
  if (auto ok = write_file(tmp, message); !ok) return fail(ok.error());
  ::lchown(tmp.c_str(), mail_uid_, mail_gid_);
  // Unseen mail goes to `new`. Seen mail goes to `cur`, where the `S` after `:2,` is the Maildir
  // flag for it.
  fs::path target = seen ? dir / "cur" / (name + ":2,S") : dir / "new" / name;
  std::error_code ec;
  fs::rename(tmp, target, ec);
  if (ec) return fail("cannot deliver: " + ec.message());
  return {};
}

// Joins what Dovecot printed with what it logged; a file that does not exist adds nothing.
std::string DovecotServer::log() const {
  std::string text;
  for (const char* file : {"dovecot.out", "dovecot.log"}) {
    std::ifstream in(dir_ / file);
    std::stringstream ss;
    ss << in.rdbuf();
    text += ss.str();
  }
  return text;
}

}  // namespace velmora::peers
