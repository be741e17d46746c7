#pragma once
// A real Dovecot IMAP server for tests: runs in the foreground with its own configuration in a temporary
// directory, implicit TLS on a free loopback port with a certificate of the test PKI, one passwd-file user and
// a Maildir with "." as separator. Stopped on destruction.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "peers/test_pki.h"

namespace velmora::peers {

struct DovecotOptions {
  std::string user = "tester@example.test";
  std::string password = "pa\"ss\\word";
  std::vector<std::string> folders = {"INBOX.Sent", "INBOX.Drafts", "INBOX.Archive", "Trash", "Spam"};
  // When set, the capability list the server announces after login (Dovecot's imap_capability).
  std::string imap_capability;
  // Connections one user may hold from one address (Dovecot's mail_max_userip_connections; its own
  // default is 10). High by default, so that only a test about the limit meets it.
  int max_userip_connections = 200;
  // The namespace prefix ("INBOX." gives the layout where every folder lives under the inbox). Folder names
  // here and in the calls below are the full names, prefix included.
  std::string namespace_prefix;
  // Special-use flags the server announces in LIST (folder name, flag such as "\\Trash").
  std::vector<std::pair<std::string, std::string>> special_use;
  // A second listener that speaks IMAP without TLS from the first byte (STARTTLS offered), as port 143 does.
  bool plain_listener = false;
};

class DovecotServer {
 public:
  // `dir` must exist and stay until the server is gone.
  static Result<std::unique_ptr<DovecotServer>> start(const std::filesystem::path& dir, const CertAndKey& cert,
                                                      DovecotOptions options = {});
  ~DovecotServer();
  DovecotServer(const DovecotServer&) = delete;
  DovecotServer& operator=(const DovecotServer&) = delete;

  std::uint16_t port() const { return port_; }
  // The plain-text listener's port (0 without one).
  std::uint16_t plain_port() const { return plain_port_; }
  const std::string& user() const { return options_.user; }
  const std::string& password() const { return options_.password; }
  // Makes a new, empty folder on disk (the server sees it at once).
  Result<void> create_folder(std::string_view folder);
  // Removes a folder with its messages and index from disk, as if another client had deleted it.
  Result<void> remove_folder(std::string_view folder);
  // Puts a message straight into a folder ("INBOX" or one of the options' folders), as a delivery would.
  Result<void> deliver(std::string_view folder, std::string_view message, bool seen = false);
  // The server's log, for failure messages.
  std::string log() const;

 private:
  DovecotServer() = default;
  Result<void> launch();
  void stop();
  std::filesystem::path folder_dir(std::string_view folder) const;
  std::string local_name(std::string_view folder) const;  // without the namespace prefix

  std::filesystem::path dir_;
  std::filesystem::path maildir_;
  DovecotOptions options_;
  std::uint16_t port_ = 0;
  std::uint16_t plain_port_ = 0;
  pid_t pid_ = -1;
  uid_t mail_uid_ = 0;
  gid_t mail_gid_ = 0;
  unsigned delivered_ = 0;
};

// A loopback port that was free a moment ago.
Result<std::uint16_t> free_loopback_port();

}  // namespace velmora::peers
