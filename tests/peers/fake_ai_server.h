#pragma once
// A stand-in for the AI providers on 127.0.0.1: plain HTTP/1.1 (or HTTPS with a test certificate) that
// records every request and answers as the test scripts it. It speaks the OpenAI chat-completions
// format (POST /v1/chat/completions) and Ollama's /api/chat with stream false.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "peers/test_pki.h"

namespace velmora::peers {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // as sent, in order
  std::string body;

  // The value of the first header of that name (any letter case).
  std::optional<std::string> header(std::string_view name) const;
  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
};

struct FakeAnswer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};  // before the status line
  bool never_answer = false;           // reads the request, then says nothing until the client goes
  bool cut_body = false;               // announces the whole body, sends half of it and closes
};

// An OpenAI chat-completions answer whose message content is `content`.
FakeAnswer openai_answer(const std::string& content);
// An Ollama /api/chat answer (stream false) whose message content is `content`.
FakeAnswer ollama_answer(const std::string& content);

class FakeAiServer {
 public:
  using Handler = std::function<FakeAnswer(const RecordedRequest&)>;

  // Plain HTTP; with `tls`, HTTPS with that certificate.
  static Result<std::unique_ptr<FakeAiServer>> start(std::optional<CertAndKey> tls = std::nullopt);
  ~FakeAiServer();
  FakeAiServer(const FakeAiServer&) = delete;
  FakeAiServer& operator=(const FakeAiServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:{port}" (or https://localhost:{port} with TLS) followed by `path`.
  std::string url(const std::string& path) const;

  // Answers computed from each request; takes precedence over queued answers.
  void set_handler(Handler handler);
  // Answers given one per request, in order; with none left, 500 "no scripted answer".
  void push(FakeAnswer answer);
  std::vector<RecordedRequest> requests() const;
  int connections() const { return connections_.load(); }

 private:
  FakeAiServer() = default;
  void serve();
  void handle(int fd);

  struct Tls;
  std::shared_ptr<Tls> tls_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::condition_variable stop_cv_;
  Handler handler_;
  std::deque<FakeAnswer> queue_;
  std::vector<RecordedRequest> requests_;
  std::vector<std::thread> workers_;
  std::thread thread_;
};

}  // namespace velmora::peers
