/*
 * Runs a loopback TCP listener in which one epoll thread gathers request headers and sends
 * answers, while a pool of worker threads serves the requests in between. A Connection has one
 * owner at a time: the loop's map while it is read, the work queue and then a worker while it is
 * served, the finished queue, and the map again while its answer is written. The mutex guards the
 * two queues and the stop flags; the map and the counters belong to the loop thread and need no
 * lock. Workers and stop() reach a sleeping loop through an eventfd. Each connection carries one
 * request and is closed after its answer.
 */
#include "api/http_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/core.h>

#include "api/api_texts.h"

namespace velmora::api {
namespace {

constexpr std::string_view kHeaderEnd = "\r\n\r\n";
constexpr std::size_t kReadChunk = 16 * 1024;
// After a failed accept for want of descriptors or memory, the loop waits this long before trying
// again instead of spinning on a listener that stays readable.
constexpr std::chrono::milliseconds kAcceptPause{100};

// Short answers the loop sends itself, once, as far as the socket takes them, before closing.
constexpr std::string_view kRequestTimeout =
    "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
constexpr std::string_view kHeaderTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
constexpr std::string_view kServeFailed =
    "HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

std::string os_error_text(int error) { return fmt::format("{} (os error {})", std::strerror(error), error); }

// The added millisecond makes up for the cast cutting fractions: with 0.4 ms left the wait would
// be 0 and the caller would spin until the time came. The cap of a minute keeps the value within
// an int; callers look at the clock again after waking, so an early return does no harm.
int ms_until(ListenerClock::time_point now, ListenerClock::time_point then) {
  if (then <= now) return 0;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(then - now).count() + 1;
  return static_cast<int>(std::min<long long>(ms, 60'000));
}

void send_best_effort(int fd, std::string_view text) {
  (void)!::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

}  // namespace

Result<UniqueFd> bind_loopback_listener(std::uint16_t port) {
  // Non-blocking is required: accept_ready accepts until EAGAIN and would otherwise hang the loop.
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return fail(os_error_text(errno));
  // Lets a restarted program bind the port while old connections on it are still in TIME_WAIT.
  int yes = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return fail(os_error_text(errno));
  if (::listen(fd.get(), SOMAXCONN) != 0) return fail(os_error_text(errno));
  return fd;
}

// Gives the real port when the listener was bound to port 0 and the system chose one; 0 means the
// lookup failed.
std::uint16_t bound_port_of(int listening_fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof(addr);
  if (::getsockname(listening_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

// ---- the request as a worker reads it ----

ssize_t IncomingRequest::read(char* out, std::size_t size) {
  if (size == 0) return 0;
  // Bytes that the loop received along with the header come first, and the socket is read only
  // once they are used up. The result is a count, 0 at the end of the client's data, or -1 on an
  // error or a passed deadline.
  if (consumed_ < received_.size()) {
    std::size_t n = std::min(size, received_.size() - consumed_);
    std::memcpy(out, received_.data() + consumed_, n);
    consumed_ += n;
    return static_cast<ssize_t>(n);
  }
  if (!wait_readable()) return -1;
  for (;;) {
    ssize_t n = ::recv(fd_, out, size, 0);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!wait_readable()) return -1;
      continue;
    }
    return -1;
  }
}

bool IncomingRequest::wait_readable() {
  if (consumed_ < received_.size()) return true;
  for (;;) {
    auto now = ListenerClock::now();
    // The deadline is fixed for the whole request, so a client that sends a byte now and then
    // cannot extend it.
    if (now >= deadline_) return false;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, ms_until(now, deadline_));
    // Also true for an error or a hang-up, which the recv that follows then reports.
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

sockaddr_storage IncomingRequest::local() const {
  sockaddr_storage addr{};
  socklen_t len = sizeof(addr);
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) addr.ss_family = AF_UNSPEC;
  return addr;
}

// ---- the loop ----

struct HttpListener::Connection {
  // kReading and kWriting connections are in the loop's map; a kServing one is outside it and
  // counted in serving_ instead.
  enum class Phase { kReading, kServing, kWriting };
  UniqueFd fd;
  sockaddr_storage peer{};
  ListenerClock::time_point deadline;  // of the whole request
  Phase phase = Phase::kReading;
  std::string in;
  std::string out;
  std::size_t sent = 0;
  // Moved forward whenever the socket takes more bytes, so it limits a stall and not the length of
  // the whole answer.
  ListenerClock::time_point write_deadline;
};

HttpListener::HttpListener(UniqueFd listening, ListenerLimits limits, Serve serve)
    : listening_(std::move(listening)), limits_(limits), serve_(std::move(serve)) {
  // With no worker a queued request would never be answered, and stop() would wait for it forever.
  limits_.workers = std::max(1u, limits_.workers);
  limits_.max_connections = std::max<std::size_t>(1, limits_.max_connections);
}

HttpListener::~HttpListener() { stop(); }

Result<void> HttpListener::start() {
  std::lock_guard lifecycle(lifecycle_);
  if (started_) return fail("API server already started");
  epoll_ = UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
  if (epoll_.get() < 0) return fail(os_error_text(errno));
  wake_fd_ = UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (wake_fd_.get() < 0) return fail(os_error_text(errno));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = wake_fd_.get();
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_fd_.get(), &ev) != 0) return fail(os_error_text(errno));

  try {
    for (unsigned i = 0; i < limits_.workers; ++i) workers_.emplace_back([this] { run_worker(); });
    loop_ = std::thread([this] { run_loop(); });
  } catch (const std::system_error& e) {
    {
      // Threads that did start must be told to end and be joined, because destroying a joinable
      // std::thread terminates the process.
      std::lock_guard lock(mutex_);
      stopping_ = workers_stop_ = true;
    }
    work_ready_.notify_all();
    wake();
    if (loop_.joinable()) loop_.join();
    for (auto& w : workers_) w.join();
    workers_.clear();
    return fail(fmt::format(api_texts::kServerThread.pl, e.what()));
  }
  started_ = true;
  return {};
}

void HttpListener::stop() {
  // Held throughout, so a second caller waits for the first and then finds started_ false; the
  // destructor can thus follow an explicit stop().
  std::lock_guard lifecycle(lifecycle_);
  if (!started_) return;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake();
  // The loop ends once every request handed to a worker has been answered.
  if (loop_.joinable()) loop_.join();
  {
    std::lock_guard lock(mutex_);
    // Set only after the loop is gone: if the workers left earlier, a request handed over in the
    // loop's last pass before it saw the stop would find nobody to serve it.
    workers_stop_ = true;
  }
  work_ready_.notify_all();
  for (auto& w : workers_) w.join();
  workers_.clear();
  started_ = false;
}

void HttpListener::wake() {
  // The eventfd adds writes up, so several wakes may arrive as one event; the loop therefore takes
  // all finished connections at once.
  std::uint64_t one = 1;
  (void)!::write(wake_fd_.get(), &one, sizeof(one));
}

void HttpListener::run_worker() {
  for (;;) {
    ConnectionPtr c;
    {
      std::unique_lock lock(mutex_);
      work_ready_.wait(lock, [&] { return workers_stop_ || !work_.empty(); });
      // The queue is tested rather than the flag, so work already queued is still served after a
      // stop.
      if (work_.empty()) return;
      c = std::move(work_.front());
      work_.pop_front();
    }
    // The connection is out of the loop's map here, so the loop can neither close its socket nor
    // expire it during the serving.
    IncomingRequest request(c->fd.get(), c->in, c->deadline, c->peer);
    try {
      // An exception leaving the thread function would terminate the process, hence the catch that
      // answers 500.
      c->out = serve_(request);
    } catch (...) {
      c->out = std::string(kServeFailed);
    }
    {
      std::lock_guard lock(mutex_);
      finished_.push_back(std::move(c));
    }
    wake();
  }
}

void HttpListener::run_loop() {
  std::array<epoll_event, 64> events;
  bool stopping = false;
  for (;;) {
    auto now = ListenerClock::now();
    if (!stopping) {
      std::lock_guard lock(mutex_);
      stopping = stopping_;
    }
    if (stopping) {
      if (!listener_closed_) {
        // No new connection, and none that is still sending its header.
        listening_.reset();
        listener_closed_ = true;
        accepting_ = false;
        std::vector<int> reading;
        // The descriptors are gathered first because close_connection erases from the map being
        // walked; expire() does the same.
        for (auto& [fd, c] : connections_)
          if (c->phase == Connection::Phase::kReading) reading.push_back(fd);
        for (int fd : reading) close_connection(fd);
      }
      // Answers still being written are waited for too, each at most until its write deadline.
      if (serving_ == 0 && connections_.empty()) return;
    } else {
      update_accepting(now);
    }

    int n = ::epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()), wait_ms(now));
    if (n < 0 && errno != EINTR) n = 0;
    now = ListenerClock::now();
    for (int i = 0; i < n; ++i) {
      const int fd = events[static_cast<std::size_t>(i)].data.fd;
      const auto what = events[static_cast<std::size_t>(i)].events;
      if (fd == wake_fd_.get()) {
        std::uint64_t count;
        (void)!::read(wake_fd_.get(), &count, sizeof(count));
        continue;
      }
      if (!listener_closed_ && fd == listening_.get()) {
        accept_ready(now);
        continue;
      }
      auto it = connections_.find(fd);
      if (it == connections_.end()) continue;
      Connection& c = *it->second;
      if (c.phase == Connection::Phase::kReading) read_ready(c, now);
      else if (c.phase == Connection::Phase::kWriting) {
        if (what & (EPOLLERR | EPOLLHUP)) close_connection(fd);
        else write_ready(c, now);
      }
    }
    take_back_finished(now);
    expire(ListenerClock::now());
  }
}

void HttpListener::update_accepting(ListenerClock::time_point now) {
  // Served connections count as well, since they still hold a socket: with a limit of 4, three in
  // the map and one at a worker stop the accepting. The listener then leaves epoll, as a waiting
  // client would otherwise wake the loop again and again.
  const bool want = !listener_closed_ && connections_.size() + serving_ < limits_.max_connections &&
                    now >= accept_paused_until_;
  if (want == accepting_) return;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = listening_.get();
  if (::epoll_ctl(epoll_.get(), want ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, listening_.get(), &ev) == 0) accepting_ = want;
}

void HttpListener::accept_ready(ListenerClock::time_point now) {
  while (connections_.size() + serving_ < limits_.max_connections) {
    sockaddr_storage peer{};
    socklen_t len = sizeof(peer);
    int fd = ::accept4(listening_.get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      // These concern one attempt or one waiting client, so the next can be tried at once.
      if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        accept_paused_until_ = now + kAcceptPause;
        update_accepting(now);
      }
      return;  // EAGAIN: nothing more waiting
    }
    auto c = std::make_unique<Connection>();
    c->fd = UniqueFd(fd);
    c->peer = peer;
    c->deadline = now + limits_.request_time;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.fd = fd;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) continue;  // closed with c
    connections_.emplace(fd, std::move(c));
  }
  // Reached when the limit is hit, to take the listener out before the next wait.
  update_accepting(now);
}

void HttpListener::read_ready(Connection& c, ListenerClock::time_point now) {
  (void)now;
  const int fd = c.fd.get();
  for (;;) {
    // The inner min keeps the unsigned subtraction from wrapping. With a limit of 65536 and 65000
    // bytes held, the next read takes at most 536; a full buffer without a header end is answered
    // with 431.
    const std::size_t room = limits_.max_header_bytes - std::min(limits_.max_header_bytes, c.in.size());
    if (room == 0) {
      send_best_effort(fd, kHeaderTooLarge);
      close_connection(fd);
      return;
    }
    const std::size_t old_size = c.in.size();
    // The buffer grows before the read and is cut back afterwards to what arrived, so no filler
    // bytes remain in the request.
    c.in.resize(old_size + std::min(room, kReadChunk));
    ssize_t n = ::recv(fd, c.in.data() + old_size, c.in.size() - old_size, 0);
    if (n < 0) {
      c.in.resize(old_size);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      close_connection(fd);
      return;
    }
    c.in.resize(old_size + static_cast<std::size_t>(n));
    if (n == 0) {
      // The client is done sending: what it sent is all there is (the parser answers a cut header).
      if (c.in.empty()) close_connection(fd);
      else hand_to_worker(fd);
      return;
    }
    // The blank line may be split between two reads, so the search starts three bytes before the
    // new data: from 97 when 100 bytes were held.
    const std::size_t from = old_size >= kHeaderEnd.size() - 1 ? old_size - (kHeaderEnd.size() - 1) : 0;
    if (std::string_view(c.in).find(kHeaderEnd, from) != std::string_view::npos) {
      // The connection belongs to a worker after this call, so `c` must not be touched again. Body
      // bytes that came with the header stay in `in` for the worker.
      hand_to_worker(fd);
      return;
    }
  }
}

void HttpListener::hand_to_worker(int fd) {
  auto it = connections_.find(fd);
  ConnectionPtr c = std::move(it->second);
  // Leaves the map and epoll before it is queued, so that the loop and a worker never read the
  // same socket.
  connections_.erase(it);
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
  c->phase = Connection::Phase::kServing;
  ++serving_;
  {
    std::lock_guard lock(mutex_);
    work_.push_back(std::move(c));
  }
  work_ready_.notify_one();
}

void HttpListener::take_back_finished(ListenerClock::time_point now) {
  std::vector<ConnectionPtr> done;
  {
    std::lock_guard lock(mutex_);
    // Swapping keeps the lock short: the sending below does not hold up the workers.
    done.swap(finished_);
  }
  for (auto& c : done) {
    --serving_;
    const int fd = c->fd.get();
    c->phase = Connection::Phase::kWriting;
    c->write_deadline = now + limits_.write_idle;
    epoll_event ev{};
    ev.events = EPOLLOUT;
    ev.data.fd = fd;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) continue;  // closed with c
    // Taken before the move; the Connection lives on the heap, so the reference stays valid once
    // the map owns it.
    Connection& ref = *c;
    connections_.emplace(fd, std::move(c));
    // Tries to send at once; EPOLLOUT matters only if the socket does not take the whole answer.
    write_ready(ref, now);
  }
}

void HttpListener::write_ready(Connection& c, ListenerClock::time_point now) {
  const int fd = c.fd.get();
  while (c.sent < c.out.size()) {
    // With MSG_NOSIGNAL a client that has gone gives an error here instead of a SIGPIPE, which by
    // default ends the process.
    ssize_t n = ::send(fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      close_connection(fd);
      return;
    }
    c.sent += static_cast<std::size_t>(n);
    c.write_deadline = now + limits_.write_idle;
  }
  close_connection(fd);
}

// Destroys the Connection, so callers copy the descriptor first and return without using their
// reference again.
void HttpListener::close_connection(int fd) {
  auto it = connections_.find(fd);
  if (it == connections_.end()) return;
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
  ::shutdown(fd, SHUT_RDWR);
  connections_.erase(it);  // closes the socket
}

void HttpListener::expire(ListenerClock::time_point now) {
  std::vector<int> late;
  for (auto& [fd, c] : connections_) {
    if (c->phase == Connection::Phase::kReading && now >= c->deadline) {
      send_best_effort(fd, kRequestTimeout);
      late.push_back(fd);
    } else if (c->phase == Connection::Phase::kWriting && now >= c->write_deadline) {
      // No timeout text here: part of the answer may already be sent, and the text would end up in
      // the middle of it.
      late.push_back(fd);
    }
  }
  for (int fd : late) close_connection(fd);
}

int HttpListener::wait_ms(ListenerClock::time_point now) const {
  // -1 waits without limit, which is fine because wake() announces finished work and a stop.
  int ms = -1;
  auto consider = [&](ListenerClock::time_point t) {
    int m = ms_until(now, t);
    if (ms < 0 || m < ms) ms = m;
  };
  for (const auto& [fd, c] : connections_)
    consider(c->phase == Connection::Phase::kReading ? c->deadline : c->write_deadline);
  // While accepting is paused the listener is out of epoll and cannot wake the loop, so the end of
  // the pause needs a timeout of its own.
  if (!accepting_ && !listener_closed_ && accept_paused_until_ > now) consider(accept_paused_until_);
  return ms;
}

}  // namespace velmora::api
