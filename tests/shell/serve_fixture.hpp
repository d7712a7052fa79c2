// Fixtures for the browser-mode tests: a real server on a loopback port in the test process, with a real
// App under a temporary home and the real Bridge; and a raw HTTP connection for the cases an ordinary
// client hides (event streams read as they arrive, a chosen Host header, a connection closed at will).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "app/app.hpp"
#include "bridge/bridge.hpp"
#include "shell/browser/browser_shell.hpp"
#include "shell/browser/server.hpp"
#include "support/temp_home.hpp"

namespace talvin::testing {

inline constexpr char kTestToken[] = "5f1c0de5eeded0c0ffee5eed1ab5f00d5f1c0de5eeded0c0ffee5eed1ab5f00d";

// Polls `done` until it holds or `timeout` passes; returns its last answer.
inline bool Eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// One raw HTTP/1.1 connection to 127.0.0.1:port. The reply is read on a thread of its own, so a test can
// wait for a part of a body that is still streaming.
class RawConnection {
 public:
  explicit RawConnection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    reader_ = std::thread([this] { ReadLoop(); });
  }
  ~RawConnection() { Close(); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return fd_ >= 0; }

  bool Send(std::string_view text) {
    while (!text.empty()) {
      const ssize_t n = ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Waits until the reply's head has arrived; its status, or -1.
  int Status(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return raw_.find("\r\n\r\n") != std::string::npos || eof_; });
    if (raw_.size() < 12 || raw_.compare(0, 5, "HTTP/") != 0) return -1;
    return std::stoi(raw_.substr(9, 3));
  }

  std::string Head() {
    std::lock_guard lock(mu_);
    const size_t end = raw_.find("\r\n\r\n");
    return end == std::string::npos ? raw_ : raw_.substr(0, end + 2);
  }

  // The body received so far, with chunked transfer coding undone.
  std::string Body() {
    std::lock_guard lock(mu_);
    return BodyLocked();
  }

  // Waits until the body holds `text`.
  bool WaitForBody(std::string_view text, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return BodyLocked().find(text) != std::string::npos; });
  }

  // Waits until the server has closed the connection.
  bool WaitForEof(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return eof_; });
  }

  void Close() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  void ReadLoop() {
    char buf[8192];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      std::lock_guard lock(mu_);
      if (n <= 0) {
        eof_ = true;
        cv_.notify_all();
        return;
      }
      raw_.append(buf, static_cast<size_t>(n));
      cv_.notify_all();
    }
  }

  std::string BodyLocked() const {
    const size_t end = raw_.find("\r\n\r\n");
    if (end == std::string::npos) return {};
    const std::string head = raw_.substr(0, end);
    std::string body = raw_.substr(end + 4);
    if (head.find("Transfer-Encoding: chunked") == std::string::npos) return body;
    std::string out;
    size_t pos = 0;
    for (;;) {
      const size_t line_end = body.find("\r\n", pos);
      if (line_end == std::string::npos) break;
      const size_t size = std::stoul(body.substr(pos, line_end - pos), nullptr, 16);
      if (size == 0 || line_end + 2 + size > body.size()) break;
      out += body.substr(line_end + 2, size);
      pos = line_end + 2 + size + 2;
    }
    return out;
  }

  int fd_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string raw_;
  bool eof_ = false;
};

// Server options with the test token and everything else at its default.
inline shell::browser::ServerOptions TestServerOptions() {
  shell::browser::ServerOptions options;
  options.token = kTestToken;
  return options;
}

// A running browser-mode server with a real App (under a temporary home) and the real Bridge.
class ServeTest : public TempHomeTest {
 protected:
  void SetUp() override { StartServer(Options()); }
  void TearDown() override { StopServer(); }

  static shell::browser::ServerOptions Options() { return TestServerOptions(); }

  // Starts the server; the App's start-up too unless `start_app` is false (then StartApp() later).
  void StartServer(shell::browser::ServerOptions options, bool start_app = true) {
    app_ = std::make_unique<app::App>();
    bridge_ = std::make_unique<bridge::Bridge>(*app_);
    server_ = std::make_unique<shell::browser::Server>(*bridge_, std::move(options));
    shell_ = std::make_unique<shell::browser::BrowserShell>(*server_);
    auto port = server_->Bind();
    ASSERT_TRUE(port.ok()) << port.error().message();
    port_ = *port;
    run_ = std::thread([this] {
      server_->Run();
      returned_ = true;
    });
    if (start_app) StartApp();
  }

  void StartApp() {
    startup_ = std::thread([this] { app_->startup(shell_.get()); });
  }

  void StopServer() {
    if (!server_) return;
    server_->Stop();
    if (run_.joinable()) run_.join();
    if (!startup_.joinable()) StartApp();  // shutdown waits for start-up
    startup_.join();
    app_->shutdown();
    shell_.reset();
    server_.reset();
    bridge_.reset();
    app_.reset();
  }

  httplib::Client Client() const {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(std::chrono::seconds(30));
    return client;
  }

  httplib::Headers TokenHeader() const { return {{"X-Talvin-Token", kTestToken}}; }

  // POSTs a call with the token; the reply (null on a transport failure).
  httplib::Result Call(const std::string& operation, const std::string& args_json) const {
    return Client().Post(("/__talvin/call/" + operation).c_str(), TokenHeader(), args_json, "application/json");
  }

  // Opens an event stream with the token in the query; returns once the server has answered its head.
  std::unique_ptr<RawConnection> OpenEvents() const {
    auto conn = std::make_unique<RawConnection>(port_);
    conn->Send("GET /__talvin/events?token=" + std::string(kTestToken) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
               std::to_string(port_) + "\r\n\r\n");
    return conn;
  }

  std::string HostHeader() const { return "127.0.0.1:" + std::to_string(port_); }

  std::unique_ptr<app::App> app_;
  std::unique_ptr<bridge::Bridge> bridge_;
  std::unique_ptr<shell::browser::Server> server_;
  std::unique_ptr<shell::browser::BrowserShell> shell_;
  std::thread run_;
  std::thread startup_;
  std::atomic<bool> returned_{false};
  int port_ = 0;
};

}  // namespace talvin::testing
