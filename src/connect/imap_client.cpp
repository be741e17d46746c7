/*
 * Runs the client side of an IMAP conversation over one TLS socket. A method builds a Command,
 * send writes it under a fresh tag, and next_for collects untagged responses from read_response
 * until the tagged answer arrives. Commands sent without waiting are kept in pending_, and a later
 * read matches their answers through take_pending. IDLE is a state of its own, held in idle_tag_,
 * during which ready refuses ordinary commands. Failures go through error, which closes the
 * session when client and server can no longer be in step.
 */
#include "connect/imap_client.h"

#include <algorithm>
#include <map>
#include <unordered_map>

#include "common/ascii.h"
#include "connect/imap_limits.h"

namespace velmora::imap {

namespace {

// None of the forms is .SILENT, so a server normally answers with untagged FETCH data; uid_store
// collects that and drops it.
std::string_view store_mode_text(StoreMode mode) {
  switch (mode) {
    case StoreMode::add: return "+FLAGS";
    case StoreMode::remove: return "-FLAGS";
    case StoreMode::replace: return "FLAGS";
  }
  return "FLAGS";
}

// A LIST pattern made only of atom characters and wildcards goes unquoted ("*").
bool list_pattern_atom(std::string_view pattern) {
  // An empty pattern must go out as a string, since as raw text the argument would vanish from the
  // command.
  if (pattern.empty()) return false;
  for (unsigned char c : pattern) {
    if (c == '*' || c == '%') continue;
    if (c <= 0x20 || c >= 0x7f || c == '(' || c == ')' || c == '{' || c == '"' || c == '\\' || c == ']')
      return false;
  }
  return true;
}

// Servers send lines such as "* OK Still here" during IDLE to keep the connection alive; they must
// not count as mailbox news.
bool is_untagged_ok(const Response& r) { return r.kind == ResponseKind::untagged && r.status == Status::ok; }

// Fails only on flags that flag_list_text rejects. Nothing has been sent by then, so callers
// report an invalid argument and the session stays usable.
Result<Command> store_command(const UidSet& uids, StoreMode mode, std::span<const std::string> flags) {
  auto list = flag_list_text(flags);
  if (!list) return fail(list.error());
  Command c("UID STORE");
  c.add_raw(uids.text());
  c.add_raw(store_mode_text(mode));
  c.add_raw(*list);
  return c;
}

}  // namespace

ImapSession::ImapSession(TlsSocket socket, ImapTimeouts timeouts)
    : socket_(std::move(socket)), timeouts_(timeouts) {}
ImapSession::ImapSession(ImapSession&&) noexcept = default;
ImapSession& ImapSession::operator=(ImapSession&&) noexcept = default;
ImapSession::~ImapSession() = default;

bool ImapSession::is_open() const { return !broken_ && socket_.is_open(); }

// Records the kind for the caller and passes the text on. State, refused and invalid_argument
// errors leave the connection open, because the exchange is still in step after them.
std::unexpected<std::string> ImapSession::error(ImapErrorKind kind, std::string text) {
  last_error_kind_ = kind;
  if (kind == ImapErrorKind::timeout || kind == ImapErrorKind::closed || kind == ImapErrorKind::io ||
      kind == ImapErrorKind::protocol) {
    // The conversation is out of step after any of these: nothing more can be read or sent safely.
    broken_ = true;
    idle_tag_.reset();
    socket_.close();
  }
  return fail(std::move(text));
}

// Gate for every ordinary command. Within IDLE the server expects only DONE, so a command written
// there would upset the exchange.
Result<void> ImapSession::ready() {
  if (!is_open()) return error(ImapErrorKind::state, "connection is closed");
  if (idle_tag_) return error(ImapErrorKind::state, "session is in IDLE");
  return {};
}

// Each single read or write gets at most timeouts_.io, and never goes beyond the command's own
// limit. With TimePoint::max() as the limit, only the per-operation timeout counts, so a long
// answer may go on as long as data keeps coming.
ImapSession::TimePoint ImapSession::io_deadline(TimePoint limit) const {
  auto now = Clock::now();
  auto io = now + timeouts_.io;
  return std::min(io, limit);
}

std::string ImapSession::next_tag() {
  std::string number = std::to_string(++tag_counter_);
  // Pads to four digits: the first tag is V0001, and number 10000 simply becomes V10000.
  if (number.size() < 4) number.insert(0, 4 - number.size(), '0');
  return "V" + number;
}

// Looks only at bytes already buffered and never at the socket. A framing error gives false here.
bool ImapSession::has_complete_response() {
  auto len = framer_.advance(buffer_);
  return len && *len > 0;
}

// Returns the next whole response, reading from the socket only while the buffer holds no complete
// one. Bytes of later responses stay in buffer_ for the next call. With `idle` set, the limit
// applies to the read directly and running out of time is an ordinary outcome.
Result<Response> ImapSession::read_response(TimePoint limit, bool idle) {
  for (;;) {
    auto len = framer_.advance(buffer_);
    if (!len) return error(ImapErrorKind::protocol, "malformed response from the server: " + len.error());
    if (*len > 0) {
      auto r = parse_response(std::string_view(buffer_.data(), *len));
      // Callers add this size to their running total, which is how the cap on one command's
      // response data is enforced.
      last_raw_size_ = *len;
      buffer_.erase(0, *len);
      // The framer's progress refers to the bytes just erased, so it has to start afresh at the
      // new front of the buffer.
      framer_.reset();
      if (!r) return error(ImapErrorKind::protocol, "malformed response from the server: " + r.error());
      // Capabilities are taken from whichever response carries them, so a greeting or a LOGIN
      // answer can update the list without a CAPABILITY command.
      if (auto caps = capabilities(*r)) capabilities_ = std::move(*caps);
      if (r->kind == ResponseKind::untagged && r->status == Status::bye) {
        bye_seen_ = true;
        bye_text_ = r->text;
      }
      return r;
    }
    // Room for a large announced response is reserved once, instead of growing the buffer many
    // times while it arrives.
    if (framer_.awaited_size() > buffer_.capacity()) buffer_.reserve(framer_.awaited_size());
    auto rd = socket_.read_some(buffer_, idle ? limit : io_deadline(limit));
    if (rd) continue;
    switch (socket_.last_error()) {
      case IoError::timeout:
        // A quiet IDLE must not close the session, so the kind is set by hand rather than through
        // error. Bytes of a partial response stay buffered for the next wait.
        if (idle) {
          last_error_kind_ = ImapErrorKind::timeout;
          return fail(rd.error());
        }
        return error(ImapErrorKind::timeout, rd.error());
      case IoError::closed:
        return error(ImapErrorKind::closed, bye_seen_ ? rd.error() + " (BYE " + bye_text_ + ")" : rd.error());
      default:
        return error(ImapErrorKind::io, rd.error());
    }
  }
}

// Called after a write found the connection closed, to pick up a BYE that had arrived but was not
// yet read. Reading ends at the first failed read, each waiting 200 ms at most, or once 64 KiB
// have been added. Responses that do not parse are skipped, since only the BYE text matters here.
void ImapSession::collect_bye() {
  constexpr std::size_t kMaxTail = 64 * 1024;
  std::size_t start = buffer_.size();
  while (buffer_.size() - start < kMaxTail && socket_.read_some(buffer_, Clock::now() + std::chrono::milliseconds(200))) {
  }
  for (;;) {
    auto len = framer_.advance(buffer_);
    if (!len || *len == 0) return;
    auto r = parse_response(std::string_view(buffer_.data(), *len));
    buffer_.erase(0, *len);
    framer_.reset();
    if (r && r->kind == ResponseKind::untagged && r->status == Status::bye) {
      bye_seen_ = true;
      bye_text_ = r->text;
    }
  }
}

// Consumes the tagged answer to a command sent by send_uid_store or send_expunge. Only the first
// failure is kept, in deferred_error_, because the method that sent the command has already
// returned success; logout reports it.
bool ImapSession::take_pending(const Response& r) {
  if (r.kind != ResponseKind::tagged) return false;
  auto it = pending_.find(r.tag);
  if (it == pending_.end()) return false;
  if (r.status != Status::ok && !deferred_error_) deferred_error_ = it->second + " failed: " + status_text(r);
  pending_.erase(it);
  return true;
}

// Gathers untagged responses until the tagged answer to `tag` or a continuation request arrives,
// and leaves it to the caller to decide whether a continuation is acceptable there. Any other tag,
// unless it is pending, means the exchange is out of step and breaks the session.
Result<Response> ImapSession::next_for(const std::string& tag, TimePoint limit, std::vector<Response>& untagged,
                                       std::size_t& collected) {
  for (;;) {
    auto r = read_response(limit);
    if (!r) return r;
    if (take_pending(*r)) continue;
    if (r->kind == ResponseKind::tagged) {
      if (r->tag == tag) return r;
      return error(ImapErrorKind::protocol, "unexpected tag in the server's answer");
    }
    if (r->kind == ResponseKind::continuation) return r;
    collected += last_raw_size_;
    if (collected > kMaxCommandResponseBytes)
      return error(ImapErrorKind::protocol, "too much response data for one command");
    untagged.push_back(std::move(*r));
  }
}

// Writes the command and returns its tag without reading the final answer. Each literal forces a
// round trip: everything before it goes out with a CR LF, the server must ask for more, and only
// then do the literal's bytes follow. A command without literals is written in one piece and reads
// nothing.
Result<std::string> ImapSession::send(const Command& command, TimePoint limit, std::vector<Response>& untagged) {
  std::string tag = next_tag();
  std::string out = tag + " ";
  auto write = [&](std::string_view bytes) -> Result<void> {
    auto ok = socket_.write_all(bytes, io_deadline(limit));
    if (ok) return {};
    switch (socket_.last_error()) {
      case IoError::timeout: return error(ImapErrorKind::timeout, ok.error());
      case IoError::closed: {
        // A server that says BYE and closes (a greeting BYE) is only noticed when we write; its reason is
        // in what it sent before.
        collect_bye();
        return error(ImapErrorKind::closed, bye_seen_ ? ok.error() + " (BYE " + bye_text_ + ")" : ok.error());
      }
      default: return error(ImapErrorKind::io, ok.error());
    }
  };
  for (const auto& part : command.parts()) {
    if (!part.literal) {
      out += part.text;
      continue;
    }
    out += "\r\n";
    if (auto ok = write(out); !ok) return fail(ok.error());
    out.clear();
    std::size_t collected = 0;
    auto r = next_for(tag, limit, untagged, collected);
    if (!r) return fail(r.error());
    // A tagged answer in place of the continuation ends the command early. After a refusal such as
    // NO the literal is not sent, so the session remains in step and can be used again.
    if (r->kind == ResponseKind::tagged) {
      if (r->status == Status::ok)
        return error(ImapErrorKind::protocol, command.verb() + " answered before its literal was sent");
      return error(ImapErrorKind::refused, command.verb() + " failed: " + status_text(*r));
    }
    if (auto ok = write(part.text); !ok) return fail(ok.error());
  }
  out += "\r\n";
  if (auto ok = write(out); !ok) return fail(ok.error());
  return tag;
}

// Sends one command and waits for its end. Success means a tagged OK; a NO or BAD becomes a
// refused error that leaves the session open. `limit` covers the whole exchange, including the
// waits for literals.
Result<ImapSession::Completion> ImapSession::run(const Command& command, TimePoint limit) {
  if (auto ok = ready(); !ok) return fail(ok.error());
  std::vector<Response> untagged;
  auto tag = send(command, limit, untagged);
  if (!tag) return fail(tag.error());
  std::size_t collected = 0;
  auto r = next_for(*tag, limit, untagged, collected);
  if (!r) return fail(r.error());
  if (r->kind == ResponseKind::continuation)
    return error(ImapErrorKind::protocol, "unexpected continuation request for " + command.verb());
  if (r->status != Status::ok) return error(ImapErrorKind::refused, command.verb() + " failed: " + status_text(*r));
  last_error_kind_ = ImapErrorKind::none;
  return Completion{std::move(*r), std::move(untagged)};
}

Result<void> ImapSession::login(std::string_view user, std::string_view password, std::chrono::milliseconds limit) {
  Command c("LOGIN");
  if (auto ok = c.add_string(user, "user name"); !ok) return error(ImapErrorKind::invalid_argument, ok.error());
  if (auto ok = c.add_string(password, "password"); !ok) return error(ImapErrorKind::invalid_argument, ok.error());
  auto done = run(c, Clock::now() + limit);
  if (!done) return fail(done.error());
  return {};
}

Result<std::vector<std::string>> ImapSession::capability() {
  auto done = run(Command("CAPABILITY"));
  if (!done) return fail(done.error());
  // read_response has already stored the list while the answer was being read, so the collected
  // responses need no second look.
  return capabilities_;
}

bool ImapSession::has_capability(std::string_view name) const {
  // Only the wanted name is converted, so a match depends on the stored names being upper case.
  std::string wanted = ascii_upper(name);
  return std::find(capabilities_.begin(), capabilities_.end(), wanted) != capabilities_.end();
}

Result<SelectInfo> ImapSession::select(std::string_view folder) {
  Command c("SELECT");
  if (auto ok = c.add_string(folder, "folder name"); !ok) return error(ImapErrorKind::invalid_argument, ok.error());
  auto done = run(c);
  if (!done) return fail(done.error());
  SelectInfo info;
  // The counts and flags arrive as untagged responses of their own, while UNSEEN, UIDNEXT and
  // UIDVALIDITY are response codes on untagged OK lines. A value the server leaves out keeps its
  // default.
  for (const auto& r : done->untagged) {
    if (r.number && r.name == "EXISTS") info.exists = *r.number;
    if (r.number && r.name == "RECENT") info.recent = *r.number;
    if (!r.number && r.name == "FLAGS" && r.data.size() == 1 && r.data[0].type == Value::Type::list) {
      for (const auto& f : r.data[0].list)
        if (f.type == Value::Type::atom) info.flags.push_back(f.text);
    }
    if (r.status == Status::ok) {
      if (auto n = code_number(r, "UNSEEN")) info.unseen = n;
      if (auto n = code_number(r, "UIDNEXT")) info.uidnext = n;
      if (auto n = code_number(r, "UIDVALIDITY")) info.uidvalidity = n;
    }
  }
  // Access is told in the code of the tagged answer; without a READ-ONLY code the folder counts as
  // writable.
  info.read_only = done->tagged.code == "READ-ONLY";
  return info;
}

Result<std::vector<Result<ListEntry>>> ImapSession::list(std::string_view reference, std::string_view pattern) {
  Command c("LIST");
  if (auto ok = c.add_string(reference, "reference"); !ok) return error(ImapErrorKind::invalid_argument, ok.error());
  if (list_pattern_atom(pattern)) {
    c.add_raw(pattern);
  } else if (auto ok = c.add_string(pattern, "pattern"); !ok) {
    return error(ImapErrorKind::invalid_argument, ok.error());
  }
  auto done = run(c);
  if (!done) return fail(done.error());
  std::vector<Result<ListEntry>> entries;
  for (const auto& r : done->untagged) {
    auto entry = list_entry(r);
    if (!entry) {
      // An entry that cannot be read takes its place in the result as an error, so one odd folder
      // does not hide the others. Responses that are not LIST data are passed over.
      entries.push_back(fail(entry.error()));
    } else if (*entry) {
      entries.push_back(std::move(**entry));
    }
  }
  return entries;
}

Result<std::vector<std::uint32_t>> ImapSession::uid_search(const SearchCriteria& criteria) {
  Command c("UID SEARCH");
  c.add_raw(criteria.text());
  auto done = run(c);
  if (!done) return fail(done.error());
  std::vector<std::uint32_t> uids;
  for (const auto& r : done->untagged) {
    auto found = search_uids(r);
    if (!found) return error(ImapErrorKind::protocol, found.error());
    // A server may split its result over several SEARCH responses, so they are joined in order of
    // arrival. No match gives an empty vector, not an error.
    if (*found) uids.insert(uids.end(), (*found)->begin(), (*found)->end());
  }
  return uids;
}

namespace {

Command fetch_command(const UidSet& uids, const std::string& item_text) {
  Command c("UID FETCH");
  c.add_raw(uids.text());
  c.add_raw(item_text);
  return c;
}

// Each response has three outcomes: an unreadable FETCH stays in the list as an error, other
// untagged data is skipped, and a message is moved out. The responses are used up by this.
std::vector<Result<FetchData>> fetch_answers(std::vector<Response>& untagged) {
  std::vector<Result<FetchData>> messages;
  for (auto& r : untagged) {
    auto data = fetch_data(std::move(r));
    if (!data) {
      messages.push_back(fail(data.error()));
    } else if (*data) {
      messages.push_back(std::move(**data));
    }
  }
  return messages;
}

}  // namespace

Result<std::vector<Result<FetchData>>> ImapSession::uid_fetch(const UidSet& uids, unsigned items) {
  auto item_text = fetch_items_text(items);
  if (!item_text) return error(ImapErrorKind::invalid_argument, item_text.error());
  auto done = run(fetch_command(uids, *item_text));
  if (!done) return fail(done.error());
  return fetch_answers(done->untagged);
}

// Keeps up to `ahead` FETCH commands in flight, so that a round trip is not lost between them.
// With three sets and ahead = 2, sets 0 and 1 go out together, and set 2 follows once either is
// finished and on_answer has returned true. Answers come in order of completion, and the index
// tells which set each belongs to. While others are in flight, on_answer must not run a waiting
// command on this session: next_for would take their tags for unexpected ones and break it.
Result<void> ImapSession::uid_fetch_each(std::span<const std::span<const std::uint32_t>> uids, unsigned items,
                                         std::size_t ahead,
                                         const std::function<bool(std::size_t, FetchAnswer)>& on_answer) {
  auto item_text = fetch_items_text(items);
  if (!item_text) return error(ImapErrorKind::invalid_argument, item_text.error());
  if (auto ok = ready(); !ok) return ok;
  // Zero would never send anything, so at least one command is always allowed.
  ahead = std::max<std::size_t>(ahead, 1);
  struct Open {
    std::vector<Result<FetchData>> items;
    std::size_t collected = 0;
  };
  std::map<std::size_t, Open> open;                  // by index: the first is the oldest
  std::map<std::string, std::size_t> by_tag;
  std::unordered_map<std::uint32_t, std::size_t> by_uid;
  std::size_t next = 0;
  bool more = true;
  while (next < uids.size() || !open.empty()) {
    while (more && next < uids.size() && open.size() < ahead) {
      auto set = UidSet::of(uids[next]);
      if (!set) return error(ImapErrorKind::invalid_argument, set.error());
      std::vector<Response> early;  // a command without literals waits for nothing while it is sent
      auto tag = send(fetch_command(*set, *item_text), TimePoint::max(), early);
      if (!tag) return fail(tag.error());
      by_tag.emplace(std::move(*tag), next);
      // If a UID occurs in two open sets, the later command takes over as its owner.
      for (std::uint32_t uid : uids[next]) by_uid[uid] = next;
      open.emplace(next++, Open{});
    }
    // Reached with nothing open when on_answer has asked to stop while sets remain unsent.
    if (open.empty()) break;
    auto r = read_response(TimePoint::max());
    if (!r) return fail(r.error());
    if (take_pending(*r)) continue;
    if (r->kind == ResponseKind::continuation)
      return error(ImapErrorKind::protocol, "unexpected continuation request for UID FETCH");
    if (r->kind == ResponseKind::untagged) {
      auto data = fetch_data(std::move(*r));
      if (data && !*data) continue;  // not a FETCH item
      // Untagged data carries no tag, so a message goes to the open command that asked for its
      // UID. An unreadable answer, or one without a known UID, is credited to the oldest open
      // command.
      auto owner = open.begin();
      if (data && (*data)->uid)
        if (auto it = by_uid.find(*(*data)->uid); it != by_uid.end() && open.contains(it->second))
          owner = open.find(it->second);
      Open& o = owner->second;
      o.collected += last_raw_size_;
      if (o.collected > kMaxCommandResponseBytes)
        return error(ImapErrorKind::protocol, "too much response data for one command");
      o.items.push_back(data ? Result<FetchData>(std::move(**data)) : Result<FetchData>(fail(data.error())));
      continue;
    }
    auto tagged = by_tag.find(r->tag);
    if (tagged == by_tag.end()) return error(ImapErrorKind::protocol, "unexpected tag in the server's answer");
    const std::size_t index = tagged->second;
    by_tag.erase(tagged);
    auto done = open.extract(index);
    for (std::uint32_t uid : uids[index])
      if (auto it = by_uid.find(uid); it != by_uid.end() && it->second == index) by_uid.erase(it);
    // A refusal concerns this one set only: it is handed over as its answer, and the remaining
    // commands continue.
    FetchAnswer answer = r->status == Status::ok
                             ? FetchAnswer(std::move(done.mapped().items))
                             : FetchAnswer(error(ImapErrorKind::refused, "UID FETCH failed: " + status_text(*r)));
    // After on_answer returns false it is not called again, but commands already sent are still
    // read to their end so that the session stays in step.
    if (more) more = on_answer(index, std::move(answer));
  }
  last_error_kind_ = ImapErrorKind::none;
  return {};
}

Result<void> ImapSession::uid_store(const UidSet& uids, StoreMode mode, std::span<const std::string> flags) {
  auto c = store_command(uids, mode, flags);
  if (!c) return error(ImapErrorKind::invalid_argument, c.error());
  auto done = run(*c);
  if (!done) return fail(done.error());
  return {};
}

// Success means only that the command was written. Its answer is read during some later command,
// IDLE or logout, and a refusal comes to light in logout.
Result<void> ImapSession::send_uid_store(const UidSet& uids, StoreMode mode, std::span<const std::string> flags) {
  auto c = store_command(uids, mode, flags);
  if (!c) return error(ImapErrorKind::invalid_argument, c.error());
  if (auto ok = ready(); !ok) return ok;
  std::vector<Response> untagged;
  auto tag = send(*c, TimePoint::max(), untagged);
  if (!tag) return fail(tag.error());
  // Registered after send, which is early enough: without a literal, send reads nothing and so
  // cannot meet this tag's answer.
  pending_[*tag] = c->verb();
  return {};
}

Result<AppendUid> ImapSession::append(std::string_view folder, std::span<const std::string> flags,
                                      std::string_view message) {
  Command c("APPEND");
  if (auto ok = c.add_string(folder, "folder name"); !ok) return error(ImapErrorKind::invalid_argument, ok.error());
  if (!flags.empty()) {
    auto list = flag_list_text(flags);
    if (!list) return error(ImapErrorKind::invalid_argument, list.error());
    c.add_raw(*list);
  }
  // The message goes as a literal, so a server can refuse the folder before any of the message is
  // transmitted.
  c.add_literal(message);
  auto done = run(c);
  if (!done) return fail(done.error());
  AppendUid filed;
  if (done->tagged.code == "APPENDUID") {
    // "uidvalidity uid"; a set of UIDs (several messages appended at once) is not ours to read.
    const std::string& args = done->tagged.code_args;
    const auto sp = args.find(' ');
    auto number = [](std::string_view text) -> std::optional<std::uint32_t> {
      auto n = parse_uid(text);
      return n ? std::optional<std::uint32_t>(*n) : std::nullopt;
    };
    // For the arguments "7 42" the validity is 7 and the UID is 42. If either part does not parse,
    // both are dropped, since a UID means nothing without its validity. The append itself still
    // counts as successful.
    if (sp != std::string::npos) {
      filed.uidvalidity = number(std::string_view(args).substr(0, sp));
      filed.uid = number(std::string_view(args).substr(sp + 1));
      if (!filed.uidvalidity || !filed.uid) filed = {};
    }
  }
  return filed;
}

// Removes every message marked \Deleted in the selected folder, whoever marked it; uid_expunge
// limits this to given UIDs.
Result<void> ImapSession::expunge() {
  auto done = run(Command("EXPUNGE"));
  if (!done) return fail(done.error());
  return {};
}

Result<void> ImapSession::send_expunge() {
  if (auto ok = ready(); !ok) return ok;
  Command c("EXPUNGE");
  std::vector<Response> untagged;
  auto tag = send(c, TimePoint::max(), untagged);
  if (!tag) return fail(tag.error());
  pending_[*tag] = c.verb();
  return {};
}

// Needs the server's UIDPLUS extension, which is not checked here. A server without it should
// refuse the command, and the session stays open.
Result<void> ImapSession::uid_expunge(const UidSet& uids) {
  Command c("UID EXPUNGE");
  c.add_raw(uids.text());
  auto done = run(c);
  if (!done) return fail(done.error());
  return {};
}

// Enters IDLE, which begins only when the server sends its continuation. Untagged data that
// arrives before that is kept in idle_responses_, so the first idle_wait reports it.
Result<void> ImapSession::idle_start(TimePoint deadline) {
  if (auto ok = ready(); !ok) return ok;
  Command c("IDLE");
  idle_responses_.clear();
  idle_collected_ = 0;
  auto tag = send(c, deadline, idle_responses_);
  if (!tag) return fail(tag.error());
  auto r = next_for(*tag, deadline, idle_responses_, idle_collected_);
  if (!r) return fail(r.error());
  if (r->kind == ResponseKind::tagged) {
    if (r->status == Status::ok) return error(ImapErrorKind::protocol, "IDLE ended before it started");
    return error(ImapErrorKind::refused, "IDLE failed: " + status_text(*r));
  }
  // Set only once the server has agreed; from here until DONE, ready turns other commands away.
  idle_tag_ = *tag;
  last_error_kind_ = ImapErrorKind::none;
  return {};
}

// Waits until something worth reporting arrives or the time runs out, and stays in IDLE either
// way. A quiet wait is a success with woke false, though it may still hand over untagged OK lines.
Result<IdleResult> ImapSession::idle_wait(std::chrono::milliseconds timeout) {
  if (!is_open()) return error(ImapErrorKind::state, "connection is closed");
  if (!idle_tag_) return error(ImapErrorKind::state, "session is not in IDLE");
  auto deadline = Clock::now() + timeout;
  auto reports = [](const Response& r) { return !is_untagged_ok(r) && r.status != Status::bye; };
  // News left from idle_start counts at once, so the loop does not block for more.
  bool woke = std::any_of(idle_responses_.begin(), idle_responses_.end(), reports);
  // After a report, take what has already arrived complete, without waiting for more.
  while (!woke || has_complete_response()) {
    auto r = read_response(deadline, true);
    if (!r) {
      // Only the idle read leaves the session unbroken after a timeout; other failures are
      // returned.
      if (!broken_ && last_error_kind_ == ImapErrorKind::timeout) break;  // a quiet wait
      return fail(r.error());
    }
    if (take_pending(*r)) continue;
    if (r->kind == ResponseKind::continuation) continue;
    if (r->kind == ResponseKind::tagged) {
      if (r->tag != *idle_tag_) return error(ImapErrorKind::protocol, "unexpected tag in the server's answer");
      // The server has ended IDLE by itself. The tag is cleared first, so that after a refusal the
      // session can take ordinary commands again.
      idle_tag_.reset();
      return error(r->status == Status::ok ? ImapErrorKind::protocol : ImapErrorKind::refused,
                   "IDLE ended by the server: " + status_text(*r));
    }
    idle_collected_ += last_raw_size_;
    if (idle_collected_ > kMaxCommandResponseBytes)
      return error(ImapErrorKind::protocol, "too much response data for one command");
    if (reports(*r)) woke = true;
    idle_responses_.push_back(std::move(*r));
  }
  IdleResult result;
  result.woke = woke;
  result.responses = std::move(idle_responses_);
  // A moved-from vector has no promised content, so it is emptied explicitly before the next wait
  // adds to it.
  idle_responses_.clear();
  idle_collected_ = 0;
  last_error_kind_ = ImapErrorKind::none;
  return result;
}

Result<std::vector<Response>> ImapSession::idle_done(TimePoint deadline) {
  if (!is_open()) return error(ImapErrorKind::state, "connection is closed");
  if (!idle_tag_) return error(ImapErrorKind::state, "session is not in IDLE");
  std::string tag = *idle_tag_;
  // Cleared before DONE is written, so the session no longer counts as idling however the exchange
  // ends; the copy above is still needed to match the answer.
  idle_tag_.reset();
  if (auto ok = socket_.write_all("DONE\r\n", io_deadline(deadline)); !ok) {
    return error(socket_.last_error() == IoError::timeout  ? ImapErrorKind::timeout
                 : socket_.last_error() == IoError::closed ? ImapErrorKind::closed
                                                           : ImapErrorKind::io,
                 ok.error());
  }
  // Responses not yet handed out by idle_wait come first, followed by those that arrive before the
  // tagged answer, so no news is lost.
  std::vector<Response> untagged = std::move(idle_responses_);
  idle_responses_.clear();
  auto r = next_for(tag, deadline, untagged, idle_collected_);
  idle_collected_ = 0;
  if (!r) return fail(r.error());
  if (r->kind == ResponseKind::continuation) return error(ImapErrorKind::protocol, "unexpected continuation request");
  if (r->status != Status::ok) return error(ImapErrorKind::refused, "IDLE failed: " + status_text(*r));
  last_error_kind_ = ImapErrorKind::none;
  return untagged;
}

Result<IdleResult> ImapSession::idle(std::chrono::milliseconds timeout) {
  if (auto ok = idle_start(); !ok) return fail(ok.error());
  auto waited = idle_wait(timeout);
  if (!waited) return waited;
  auto rest = idle_done();
  if (!rest) return fail(rest.error());
  for (auto& r : *rest) {
    // News may cross with DONE, so a wait that looked quiet can still turn into a report here.
    if (!is_untagged_ok(r) && r.status != Status::bye) waited->woke = true;
    waited->responses.push_back(std::move(r));
  }
  return waited;
}

// Ends the session and settles the commands sent without waiting: it succeeds only if each of them
// was answered and none was refused. Without such commands, a BYE followed by a closed connection
// is enough.
Result<void> ImapSession::logout() {
  if (auto ok = ready(); !ok) return ok;
  std::vector<Response> untagged;
  auto tag = send(Command("LOGOUT"), TimePoint::max(), untagged);
  if (!tag) return fail(tag.error());
  // Remembers whether a refusal was known before LOGOUT, because the loop treats a newly found one
  // differently.
  std::optional<std::string> earlier = deferred_error_;
  for (;;) {
    auto r = read_response(TimePoint::max());
    if (!r) {
      // A server may close right after its BYE; that ends the session as well as the tagged OK would.
      if (last_error_kind_ == ImapErrorKind::closed && bye_seen_ && pending_.empty() && !deferred_error_) {
        last_error_kind_ = ImapErrorKind::none;
        return {};
      }
      // The refusal of an earlier command tells the caller more than the lost connection, so it
      // takes precedence.
      if (deferred_error_) return fail(*deferred_error_);
      return fail(r.error());
    }
    if (take_pending(*r)) {
      // The first refusal found here ends the wait at once, and the socket is closed without the
      // LOGOUT answer. One known from before does not cut the wait short.
      if (deferred_error_ && !earlier) break;
      continue;
    }
    if (r->kind == ResponseKind::continuation)
      return error(ImapErrorKind::protocol, "unexpected continuation request for LOGOUT");
    if (r->kind == ResponseKind::untagged) continue;  // BYE and late data: nothing is collected
    if (r->tag != *tag) return error(ImapErrorKind::protocol, "unexpected tag in the server's answer");
    if (r->status != Status::ok) {
      // Called only to record the kind. A refused error leaves the connection open, so it is
      // closed by hand below.
      error(ImapErrorKind::refused, "");
      socket_.close();
      broken_ = true;
      return fail("LOGOUT failed: " + status_text(*r));
    }
    // A server answers LOGOUT last, so a command still pending now will get no answer, and its
    // outcome is unknown.
    if (!pending_.empty()) return error(ImapErrorKind::protocol, pending_.begin()->second + " was never answered");
    break;
  }
  socket_.close();
  broken_ = true;
  // LOGOUT may have gone well, yet a refused store or expunge still makes the result a failure, as
  // this is where its sender learns of it.
  if (deferred_error_) {
    last_error_kind_ = ImapErrorKind::refused;
    return fail(*deferred_error_);
  }
  last_error_kind_ = ImapErrorKind::none;
  return {};
}

}  // namespace velmora::imap
