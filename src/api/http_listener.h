#pragma once
// Our own accept loop for the loopback HTTP API. One thread waits on every connection at once and
// reads each request header on a non-blocking socket, bounded in time and size from the moment the
// connection is accepted; only a complete header is handed to the fixed pool of workers, which turn
// it into a response without ever waiting on the client; the loop then writes the response out. So a
// client that trickles its header, or reads its answer slowly, holds a socket and no worker, and
// every other client is still answered. One request per connection.
#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/unique_fd.h"
#include "common/result.h"

namespace velmora::api {

using ListenerClock = std::chrono::steady_clock;

// The bounds of the accept loop. The defaults are the application's; tests shorten the times.
struct ListenerLimits {
  // From the accept, the whole request header (and any body a handler reads) must have arrived by
  // then; otherwise the client gets 408 and the connection is closed.
  std::chrono::milliseconds request_time{5000};
  // A header that has not ended within this many bytes is answered 431.
  std::size_t max_header_bytes = 64 * 1024;
  // Connections held at once; more wait in the kernel's backlog. Keeps hostile clients from taking
  // every file descriptor of the application.
  std::size_t max_connections = 512;
  // Workers that build responses; they never wait on a client for a header or for writing.
  unsigned workers = 8;
  // A response that the client does not take for this long is dropped.
  std::chrono::milliseconds write_idle{10000};
};

// A TCP listener on 127.0.0.1 (port 0: any free port), SO_REUSEADDR only, so that a second program
// cannot bind the port beside us; on failure the OS error as "{text} (os error {n})".
Result<UniqueFd> bind_loopback_listener(std::uint16_t port);
std::uint16_t bound_port_of(int listening_fd);

// One accepted connection whose request header is complete, as a worker sees it.
class IncomingRequest {
 public:
  IncomingRequest(int fd, std::string_view received, ListenerClock::time_point deadline,
                  const sockaddr_storage& peer)
      : fd_(fd), received_(received), deadline_(deadline), peer_(peer) {}

  // The bytes read so far: the whole header, perhaps the start of a body.
  std::string_view received() const { return received_; }
  // The next bytes of the request: what was received first, then the socket until the deadline.
  // 0 at the end of the input, -1 when the deadline has passed or the connection failed.
  ssize_t read(char* out, std::size_t size);
  // Whether read() has a byte to give before the deadline (waits for it).
  bool wait_readable();
  int fd() const { return fd_; }
  const sockaddr_storage& peer() const { return peer_; }
  sockaddr_storage local() const;

 private:
  int fd_;
  std::string_view received_;
  std::size_t consumed_ = 0;
  ListenerClock::time_point deadline_;
  sockaddr_storage peer_;
};

class HttpListener {
 public:
  // Builds the whole response to one request: status line, headers and body, as sent.
  using Serve = std::function<std::string(IncomingRequest&)>;

  // Serves on `listening` (bound and listening) once start() has run.
  HttpListener(UniqueFd listening, ListenerLimits limits, Serve serve);
  ~HttpListener();  // stop()
  HttpListener(const HttpListener&) = delete;
  HttpListener& operator=(const HttpListener&) = delete;

  Result<void> start();
  // Stops accepting and drops connections still sending their header; requests already handed to a
  // worker are answered, then every thread is joined. Idempotent.
  void stop();

 private:
  struct Connection;
  using ConnectionPtr = std::unique_ptr<Connection>;

  void run_loop();
  void run_worker();
  void accept_ready(ListenerClock::time_point now);
  void read_ready(Connection& c, ListenerClock::time_point now);
  void write_ready(Connection& c, ListenerClock::time_point now);
  void hand_to_worker(int fd);
  void take_back_finished(ListenerClock::time_point now);
  void expire(ListenerClock::time_point now);
  void close_connection(int fd);
  void update_accepting(ListenerClock::time_point now);
  int wait_ms(ListenerClock::time_point now) const;
  void wake();

  UniqueFd listening_;
  UniqueFd epoll_;
  UniqueFd wake_fd_;
  ListenerLimits limits_;
  Serve serve_;

  // Owned by the loop's thread alone: the connections it waits on, by descriptor, and how many are
  // with the workers.
  std::unordered_map<int, ConnectionPtr> connections_;
  std::size_t serving_ = 0;
  bool accepting_ = false;
  bool listener_closed_ = false;
  ListenerClock::time_point accept_paused_until_{};

  // Between the loop and the workers.
  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::deque<ConnectionPtr> work_;
  std::vector<ConnectionPtr> finished_;
  bool stopping_ = false;
  bool workers_stop_ = false;

  std::mutex lifecycle_;
  std::thread loop_;
  std::vector<std::thread> workers_;
  bool started_ = false;
};

}  // namespace velmora::api
