/*
 * Pumps bytes between each client accepted on a loopback port and that client's own connection to
 * the target. One thread accepts and starts a thread per connection, which alone uses and closes
 * that pair of descriptors. Shutdown rests on a shared flag: the polls time out after kTickMs so
 * that it is read again, and Close raises it before joining anyone.
 */
#include "support/stalling_relay.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace talvin::testing {
namespace {

// How often the threads look at the closing flag.
constexpr int kTickMs = 50;

int ConnectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// send may take only part of the data: of 10 bytes with 4 taken, the next round sends the
// remaining 6. MSG_NOSIGNAL turns a vanished peer into a false result instead of a SIGPIPE that
// would end the test process.
bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

StallingRelay::StallingRelay(int target_port, std::function<bool(std::string_view)> stall)
    : target_port_(target_port), stall_(std::move(stall)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // sin_port is still 0, so the kernel picks a free port and getsockname reads it back. Because
  // listen has already run, clients can connect before the acceptor thread gets going.
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return;  // port() stays 0
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { Accept(); });
}

StallingRelay::~StallingRelay() { Close(); }

void StallingRelay::Close() {
  // Only the first call does the work, so the destructor does nothing after an explicit Close.
  if (closing_.exchange(true)) return;
  // The acceptor goes first: once it has ended nobody adds to threads_, so the swap below catches
  // every serving thread.
  if (acceptor_.joinable()) acceptor_.join();
  std::list<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  if (listener_ >= 0) ::close(listener_);
}

void StallingRelay::Accept() {
  while (!closing_) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, kTickMs) <= 0) continue;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::lock_guard lock(mu_);
    threads_.emplace_back([this, client] { Serve(client); });
  }
}

void StallingRelay::Serve(int client) {
  const int server = ConnectLoopback(target_port_);
  // An unreachable target leaves the client connected but silent until Close, and does not count
  // in stalled_.
  bool held = server < 0;
  char buf[16384];
  while (!closing_) {
    if (held) {
      ::poll(nullptr, 0, kTickMs);
      continue;
    }
    pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    if (::poll(fds, 2, kTickMs) <= 0) continue;
    bool open = true;
    if (fds[0].revents != 0) {
      const ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) {
        open = false;
      } else if (stall_ && stall_(std::string_view(buf, static_cast<size_t>(n)))) {
        // The chunk is dropped here, and `continue` also skips the server's side, so a reply
        // already waiting is not passed on. The predicate sees what one recv returned, at most
        // 16384 bytes, not a whole protocol message.
        held = true;
        ++stalled_;
        continue;
      } else {
        open = SendAll(server, std::string_view(buf, static_cast<size_t>(n)));
      }
    }
    if (open && fds[1].revents != 0) {
      const ssize_t n = ::recv(server, buf, sizeof buf, 0);
      open = n > 0 && SendAll(client, std::string_view(buf, static_cast<size_t>(n)));
    }
    if (!open) break;
  }
  ::close(client);
  if (server >= 0) ::close(server);
}

}  // namespace talvin::testing
