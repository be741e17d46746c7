#pragma once
// A small synchronous IMAP4rev1 client over TLS. Every call blocks until the server has answered or a time
// limit ran out; callers run it on their task pool. A NO or BAD answer is an error carrying the server's text;
// a time-out, a lost connection or a malformed response also closes the session.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "connect/imap_encoder.h"
#include "connect/imap_response.h"
#include "connect/imap_tls_socket.h"

namespace velmora::imap {

struct ImapTimeouts {
  std::chrono::milliseconds connect{0};  // TCP connect; 0 leaves it to the operating system
  std::chrono::milliseconds io{60000};   // longest wait for the server on one read or write
  TcpKeepAlive keepalive;
};

// What the last failed call ran into.
enum class ImapErrorKind {
  none,
  timeout,           // a time limit ran out
  closed,            // the server closed the connection
  io,                // the connection failed otherwise
  protocol,          // the server sent something we cannot read, or broke a limit
  refused,           // a NO or BAD answer; the session stays usable
  invalid_argument,  // refused before anything was sent (CR/LF in a string, a bad flag)
  state,             // the session cannot run this now (closed, or in IDLE)
};

struct SelectInfo {
  std::uint32_t exists = 0;
  std::uint32_t recent = 0;
  std::optional<std::uint32_t> unseen;  // sequence number of the first unseen message
  std::optional<std::uint32_t> uidnext;
  std::optional<std::uint32_t> uidvalidity;
  std::vector<std::string> flags;
  bool read_only = false;
};

// Where an APPEND filed its message, from the [APPENDUID uidvalidity uid] of a server with UIDPLUS.
struct AppendUid {
  std::optional<std::uint32_t> uidvalidity;
  std::optional<std::uint32_t> uid;
};

struct IdleResult {
  bool woke = false;                 // the server reported something other than an untagged OK
  std::vector<Response> responses;   // every untagged response read while idle
};

class ImapSession {
 public:
  // Takes a socket whose TLS handshake is done. The greeting is read with the first command's answer.
  ImapSession(TlsSocket socket, ImapTimeouts timeouts);
  ImapSession(ImapSession&&) noexcept;
  ImapSession& operator=(ImapSession&&) noexcept;
  ~ImapSession();

  // The whole LOGIN, from sending to its answer, must end within `limit`.
  Result<void> login(std::string_view user, std::string_view password, std::chrono::milliseconds limit);
  Result<std::vector<std::string>> capability();
  // From the last capability list the server sent (greeting, LOGIN or CAPABILITY), upper-cased names.
  bool has_capability(std::string_view name) const;
  Result<SelectInfo> select(std::string_view folder);
  // `pattern` goes as an atom when it is made only of atom characters and wildcards ("*"), else as a string.
  // Each entry is one LIST answer; one the client cannot read is an error entry.
  Result<std::vector<Result<ListEntry>>> list(std::string_view reference, std::string_view pattern);
  Result<std::vector<std::uint32_t>> uid_search(const SearchCriteria& criteria);
  // Each entry is one FETCH answer in the order the server sent them; one the client cannot read is an error.
  Result<std::vector<Result<FetchData>>> uid_fetch(const UidSet& uids, unsigned items);
  // One UID FETCH for each list of UIDs, in order, with up to `ahead` commands sent before their answers
  // are read: the same commands as uid_fetch one after another, without a round trip between them.
  // `on_answer` gets each command's index and its answer as uid_fetch gives it (a NO or BAD fails that
  // command alone), in the order the server completes them; an item goes to the command that asked for
  // its UID, and one without a UID of theirs to the oldest command still open. Returning false sends no
  // further command (the answers still due are read and dropped). Fails when the session breaks.
  using FetchAnswer = Result<std::vector<Result<FetchData>>>;
  Result<void> uid_fetch_each(std::span<const std::span<const std::uint32_t>> uids, unsigned items,
                              std::size_t ahead,
                              const std::function<bool(std::size_t index, FetchAnswer answer)>& on_answer);
  Result<void> uid_store(const UidSet& uids, StoreMode mode, std::span<const std::string> flags);
  // APPEND with a synchronising literal; no date. Gives the new message's UID when the server tells it.
  Result<AppendUid> append(std::string_view folder, std::span<const std::string> flags, std::string_view message);
  Result<void> expunge();
  Result<void> uid_expunge(const UidSet& uids);  // needs UIDPLUS on the server

  // Sent without waiting for the answer; the answer is read by a later call, and a NO or BAD for it fails
  // logout() with the server's text.
  Result<void> send_uid_store(const UidSet& uids, StoreMode mode, std::span<const std::string> flags);
  Result<void> send_expunge();

  // IDLE in three steps, so that a caller can act on a report and keep waiting in the same IDLE command.
  // The server's continuation (idle_start) and its tagged answer to DONE (idle_done) must come by
  // `deadline` as well as within the usual limit of one read; missing it is a time-out that closes the
  // session, since a server that does not answer is not one to wait on.
  Result<void> idle_start(Clock::time_point deadline = Clock::time_point::max());
  // Waits up to `timeout` for a report. A quiet wait is not an error: woke is false.
  Result<IdleResult> idle_wait(std::chrono::milliseconds timeout);
  Result<std::vector<Response>> idle_done(Clock::time_point deadline = Clock::time_point::max());
  // start, wait, done.
  Result<IdleResult> idle(std::chrono::milliseconds timeout);

  // Waits for LOGOUT's answer and every answer still due (see send_uid_store), then closes the connection.
  Result<void> logout();

  ImapErrorKind last_error_kind() const { return last_error_kind_; }
  bool is_open() const;
  bool is_idle() const { return idle_tag_.has_value(); }

 private:
  struct Completion {
    Response tagged;
    std::vector<Response> untagged;
  };
  using TimePoint = Clock::time_point;

  Result<Completion> run(const Command& command, TimePoint deadline = TimePoint::max());
  Result<std::string> send(const Command& command, TimePoint deadline, std::vector<Response>& untagged);
  // `idle`: the limit is the whole wait, and running out of it leaves the session usable.
  Result<Response> read_response(TimePoint limit, bool idle = false);
  bool has_complete_response();
  Result<Response> next_for(const std::string& tag, TimePoint deadline, std::vector<Response>& untagged,
                            std::size_t& collected);
  bool take_pending(const Response& r);
  void collect_bye();
  Result<void> ready();
  std::unexpected<std::string> error(ImapErrorKind kind, std::string text);
  TimePoint io_deadline(TimePoint limit) const;
  std::string next_tag();

  TlsSocket socket_;
  ImapTimeouts timeouts_;
  std::string buffer_;
  ResponseFramer framer_;
  std::uint32_t tag_counter_ = 0;
  std::vector<std::string> capabilities_;
  std::map<std::string, std::string> pending_;  // tag -> verb of commands sent without waiting
  std::optional<std::string> deferred_error_;    // first NO or BAD among them
  std::optional<std::string> idle_tag_;
  std::vector<Response> idle_responses_;
  std::size_t idle_collected_ = 0;
  std::string bye_text_;
  bool bye_seen_ = false;
  std::size_t last_raw_size_ = 0;
  bool broken_ = false;
  ImapErrorKind last_error_kind_ = ImapErrorKind::none;
};

}  // namespace velmora::imap
