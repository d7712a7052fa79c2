/*
 * Walks the process's open descriptors to find the socket whose two endpoints match, and uses a
 * zero-wait poll to tell whether a socket's peer has gone. The descriptor returned is borrowed,
 * not duplicated, so its number means this connection only while the connection stays open.
 */
#include "shell/browser/peer_socket.hpp"

#include <dirent.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdlib>

namespace talvin::shell::browser {

namespace {

bool Matches(const sockaddr_storage& addr, socklen_t len, const std::string& ip, int port) {
  char host[NI_MAXHOST];
  char serv[NI_MAXSERV];
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&addr), len, host, sizeof host, serv, sizeof serv,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return false;
  }
  return ip == host && port == std::atoi(serv);
}

}  // namespace

int FindConnectedSocket(const std::string& local_ip, int local_port, const std::string& peer_ip, int peer_port) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  const int dir_fd = ::dirfd(dir);
  int found = -1;
  while (dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    // Skips "." and "..", where strtol parses no digits, and the descriptor that this directory
    // walk itself holds.
    if (end == entry->d_name || *end != '\0' || fd == dir_fd) continue;
    struct stat st{};
    if (::fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_storage local{};
    socklen_t local_len = sizeof local;
    if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &local_len) != 0) continue;
    if (!Matches(local, local_len, local_ip, local_port)) continue;
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof peer;
    // A listening socket can share the local address but has no peer, so it drops out here.
    if (::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) continue;
    if (!Matches(peer, peer_len, peer_ip, peer_port)) continue;
    found = static_cast<int>(fd);
    break;
  }
  ::closedir(dir);
  return found;
}

bool PeerClosed(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  int n;
  do {
    n = ::poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  // No pending event, or a failed poll, counts as still connected.
  if (n <= 0) return false;
  if (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) return true;
  if (p.revents & POLLIN) {
    // Readable: either bytes the client sent after its request (an event-stream client sends none) or the
    // end of the stream.
    char byte;
    // MSG_PEEK leaves the byte queued for the connection's own reader; 0 means end of stream.
    const ssize_t r = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
  }
  return false;
}

}  // namespace talvin::shell::browser
