/*
 * Turns two numeric addresses into one of this process's descriptors by matching text:
 * KernelAddress spells both ends as the kernel's table does, SocketInode scans the table for that
 * pair, and FindConnectedSocket looks for the descriptor link that names the inode. A step that
 * fails ends the search with -1. PeerClosed polls a descriptor without waiting and without
 * consuming data. Nothing is kept between calls, so each lookup reads the table afresh.
 */
#include "base/peer_socket.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>

namespace talvin::base {

namespace {

// An address and port as the kernel prints them in /proc/net/tcp*: the address as 32-bit words in host
// order, each "%08X", then ":" and the port as "%04X".
std::optional<std::string> KernelAddress(const std::string& ip, int port, bool& v6) {
  char out[64];
  in_addr a4{};
  in6_addr a6{};
  if (::inet_pton(AF_INET, ip.c_str(), &a4) == 1) {
    v6 = false;
    std::snprintf(out, sizeof out, "%08X:%04X", a4.s_addr, port);
    return out;
  }
  if (::inet_pton(AF_INET6, ip.c_str(), &a6) == 1) {
    v6 = true;
    uint32_t words[4];
    std::memcpy(words, a6.s6_addr, sizeof words);
    std::snprintf(out, sizeof out, "%08X%08X%08X%08X:%04X", words[0], words[1], words[2], words[3], port);
    return out;
  }
  return std::nullopt;
}

// The socket inode of the connection from `local` to `peer` in the kernel's table; 0 when not found.
unsigned long SocketInode(const char* table, const std::string& local, const std::string& peer) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the column titles
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local_field, peer_field, state, queues, timer, retransmits, uid, timeout;
    unsigned long inode = 0;
    if (!(fields >> slot >> local_field >> peer_field >> state >> queues >> timer >> retransmits >> uid >> timeout >>
          inode)) {
      continue;
    }
    if (local_field == local && peer_field == peer) return inode;
  }
  return 0;
}

}  // namespace

bool IsLoopbackHost(const std::string& host) {
  std::string lower = host;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "localhost") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

int FindConnectedSocket(const std::string& local_ip, int local_port, const std::string& peer_ip, int peer_port) {
  bool v6_local = false;
  bool v6_peer = false;
  const auto local = KernelAddress(local_ip, local_port, v6_local);
  const auto peer = KernelAddress(peer_ip, peer_port, v6_peer);
  if (!local || !peer || v6_local != v6_peer) return -1;
  const unsigned long inode = SocketInode(v6_local ? "/proc/net/tcp6" : "/proc/net/tcp", *local, *peer);
  // Zero also stands in the table for a connection that no socket owns any more, such as one in
  // TIME_WAIT; no descriptor can exist for it.
  if (inode == 0) return -1;

  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int found = -1;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    char target[64];
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    // readlink adds no terminator, so the comparison below relies on n. An entry closed since
    // readdir fails here and is skipped.
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    if (std::string_view(target, static_cast<size_t>(n)) == wanted) {
      found = std::atoi(entry->d_name);
      break;
    }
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
  if (n <= 0) return false;
  // POLLRDHUP makes a peer that shut down only its sending side count as closed.
  if (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) return true;
  if (p.revents & POLLIN) {
    // Readable: either bytes the client sent after its request (an event-stream client sends none) or the
    // end of the stream.
    char byte;
    // MSG_PEEK leaves the byte queued for the real reader. A result of 0 is the end of the stream;
    // would-block and an interrupted call count as still open.
    const ssize_t r = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
  }
  return false;
}

}  // namespace talvin::base
