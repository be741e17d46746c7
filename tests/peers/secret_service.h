#pragma once
// A private D-Bus session bus for tests and an unlocked gnome-keyring serving the Secret Service on it,
// with its files in a temporary home. Header only, POSIX only, so any test program can use it.
//
// gnome-keyring 42 runs as root without a display: `--foreground --unlock --components=secrets` reads the
// password from standard input and, finding no keyring, creates an unlocked "login" collection that is
// also the default alias. It ends by itself when its bus goes away.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace velmora::test {

namespace peer_detail {

inline bool on_path(const std::string& prog) {
  const char* path = std::getenv("PATH");
  std::stringstream ss(path ? path : "/usr/bin:/bin");
  for (std::string d; std::getline(ss, d, ':');)
    if (!d.empty() && access((d + "/" + prog).c_str(), X_OK) == 0) return true;
  return false;
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The environment of a child: the test's own, with its home, XDG folders and bus pointed into `dir`.
inline std::vector<std::string> child_env(const std::filesystem::path& dir, const std::string& bus_address) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    bool replaced = false;
    for (const char* k : {"HOME=", "XDG_DATA_HOME=", "XDG_CONFIG_HOME=", "XDG_RUNTIME_DIR=", "DBUS_SESSION_BUS_ADDRESS=",
                          "DISPLAY=", "WAYLAND_DISPLAY="})
      replaced = replaced || v.starts_with(k);
    if (!replaced) env.emplace_back(v);
  }
  env.push_back("HOME=" + (dir / "home").string());
  env.push_back("XDG_DATA_HOME=" + (dir / "data").string());
  env.push_back("XDG_CONFIG_HOME=" + (dir / "config").string());
  env.push_back("XDG_RUNTIME_DIR=" + (dir / "run").string());
  env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_address);
  return env;
}

// Starts a program with its output appended to `log` and `input` on its stdin. The child gets SIGTERM
// should the test die first, so a crashed test leaves no daemon behind. Everything the child needs is
// prepared before fork; after it only system calls run.
inline pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env,
                   const std::filesystem::path& log, const std::optional<std::string>& input) {
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  // execve wants a path: look the program up now.
  std::string program;
  const char* path = std::getenv("PATH");
  std::stringstream ss(path ? path : "/usr/bin:/bin");
  for (std::string d; std::getline(ss, d, ':');)
    if (!d.empty() && access((d + "/" + args[0]).c_str(), X_OK) == 0) {
      program = d + "/" + args[0];
      break;
    }
  if (program.empty()) return -1;
  int in[2] = {-1, -1};
  if (pipe2(in, O_CLOEXEC) != 0) return -1;
  std::string log_path = log.string();
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(127);
    int out = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (out < 0 || dup2(in[0], 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) _exit(127);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(in[0]);
  if (pid > 0 && input) {
    signal(SIGPIPE, SIG_IGN);
    [[maybe_unused]] auto n = write(in[1], input->data(), input->size());
  }
  close(in[1]);
  return pid;
}

inline void stop(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  for (int i = 0; i < 300; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      pid = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  pid = -1;
}

inline std::filesystem::path make_temp_dir() {
  char tmpl[] = "/tmp/velmora-secrets-XXXXXX";
  if (!mkdtemp(tmpl)) return {};
  std::filesystem::path dir = tmpl;
  for (const char* sub : {"home", "data", "config", "run"}) std::filesystem::create_directory(dir / sub);
  std::filesystem::permissions(dir / "run", std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
  return dir;
}

}  // namespace peer_detail

// A private session bus without service directories, so nothing is activated behind the test's back. One
// per test process: GLib keeps its first session-bus connection for the life of the process, so a bus
// that went away would leave every later call in the same process on a closed connection.
class PrivateSessionBus {
 public:
  static PrivateSessionBus& shared() {
    static PrivateSessionBus bus;
    return bus;
  }

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  const std::string& address() const { return address_; }

  // Asks the bus whether `name` has an owner (through dbus-send, so the tests' own GLib stays out of it).
  bool name_has_owner(const char* name) const {
    std::filesystem::path log = dir_ / "probe.log";
    std::error_code ec;
    std::filesystem::remove(log, ec);
    pid_t pid = peer_detail::spawn({"dbus-send", "--bus=" + address_, "--print-reply", "--dest=org.freedesktop.DBus",
                                    "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                                    std::string("string:") + name},
                                   peer_detail::child_env(dir_, address_), log, std::nullopt);
    if (pid <= 0) return false;
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
    return peer_detail::read_file(log).find("boolean true") != std::string::npos;
  }

  // Polls `ready` for up to ten seconds; gives up early when `child` has died (and forgets its pid).
  template <class F>
  static bool wait_for(F ready, pid_t& child) {
    for (int i = 0; i < 1000; ++i) {
      if (ready()) return true;
      if (child > 0 && waitpid(child, nullptr, WNOHANG) == child) {
        child = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  PrivateSessionBus(const PrivateSessionBus&) = delete;
  PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

 private:
  PrivateSessionBus() {
    dir_ = peer_detail::make_temp_dir();
    if (dir_.empty()) {
      error_ = "mkdtemp failed";
      return;
    }
    address_ = "unix:path=" + (dir_ / "bus").string();
    std::ofstream(dir_ / "bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>" << address_ << "</listen><auth>EXTERNAL</auth>\n"
           "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    pid_ = peer_detail::spawn({"dbus-daemon", "--nofork", "--nopidfile", "--config-file=" + (dir_ / "bus.conf").string()},
                              peer_detail::child_env(dir_, address_), dir_ / "bus.log", std::nullopt);
    if (pid_ <= 0 || !wait_for([&] { return name_has_owner("org.freedesktop.DBus"); }, pid_)) {
      error_ = "dbus-daemon did not start: " + peer_detail::read_file(dir_ / "bus.log");
      return;
    }
    ok_ = true;
  }
  ~PrivateSessionBus() {
    peer_detail::stop(pid_);
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  std::filesystem::path dir_;
  std::string address_;
  std::string error_;
  bool ok_ = false;
  pid_t pid_ = -1;
};

// The test process's DBUS_SESSION_BUS_ADDRESS set (or unset) for a scope, the old value back after.
class ScopedBusAddress {
 public:
  explicit ScopedBusAddress(const std::optional<std::string>& value) {
    if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) saved_ = old;
    if (value) setenv("DBUS_SESSION_BUS_ADDRESS", value->c_str(), 1);
    else unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  ~ScopedBusAddress() {
    if (saved_) setenv("DBUS_SESSION_BUS_ADDRESS", saved_->c_str(), 1);
    else unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  ScopedBusAddress(const ScopedBusAddress&) = delete;
  ScopedBusAddress& operator=(const ScopedBusAddress&) = delete;

 private:
  std::optional<std::string> saved_;
};

// An unlocked gnome-keyring with an empty keyring of its own, serving the Secret Service on the shared
// private bus; the test process's DBUS_SESSION_BUS_ADDRESS points at that bus while it lives.
class SecretServicePeer {
 public:
  // True when the programs the peer runs are installed.
  static bool available() {
    return peer_detail::on_path("dbus-daemon") && peer_detail::on_path("dbus-send") &&
           peer_detail::on_path("gnome-keyring-daemon");
  }

  SecretServicePeer() {
    PrivateSessionBus& bus = PrivateSessionBus::shared();
    if (!bus.ok()) {
      error_ = bus.error();
      return;
    }
    address_.emplace(bus.address());
    dir_ = peer_detail::make_temp_dir();
    if (dir_.empty()) {
      error_ = "mkdtemp failed";
      return;
    }
    // A keyring from an earlier test may still be leaving the bus; start on a free name.
    pid_t none = -1;
    PrivateSessionBus::wait_for([&] { return !bus.name_has_owner("org.freedesktop.secrets"); }, none);
    pid_ = peer_detail::spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                              peer_detail::child_env(dir_, bus.address()), dir_ / "keyring.log",
                              std::string("velmora-test-password"));
    if (pid_ <= 0 || !PrivateSessionBus::wait_for([&] { return bus.name_has_owner("org.freedesktop.secrets"); }, pid_)) {
      error_ = "gnome-keyring-daemon did not start: " + peer_detail::read_file(dir_ / "keyring.log");
      return;
    }
    ok_ = true;
  }

  ~SecretServicePeer() {
    stop_keyring();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  SecretServicePeer(const SecretServicePeer&) = delete;
  SecretServicePeer& operator=(const SecretServicePeer&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }

  // Stops the keyring, leaving the bus up: the Secret Service is then gone but the bus still answers.
  void stop_keyring() {
    if (pid_ <= 0) return;
    peer_detail::stop(pid_);
    pid_t none = -1;
    PrivateSessionBus::wait_for([&] { return !PrivateSessionBus::shared().name_has_owner("org.freedesktop.secrets"); },
                                none);
  }

 private:
  std::optional<ScopedBusAddress> address_;
  std::filesystem::path dir_;
  std::string error_;
  bool ok_ = false;
  pid_t pid_ = -1;
};

}  // namespace velmora::test
