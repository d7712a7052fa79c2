// Finding the socket of the connection a request arrived on, so a long-lived response (the event stream)
// can notice at once that its client went away.
//
// cpp-httplib does not hand the socket to a handler, but it does give the addresses of both ends. The
// kernel's connection table (/proc/net/tcp, tcp6) names the socket inode of that address pair, and
// /proc/self/fd the descriptor with that inode. Only path lookups are made, never a call on another
// thread's descriptor, so this cannot disturb a descriptor being closed elsewhere. Linux only.
// Stateless; any thread.
#pragma once

#include <string>

namespace talvin::shell::browser {

// This process's descriptor of the TCP connection whose local end is local_ip:local_port and whose peer is
// peer_ip:peer_port (numeric addresses); -1 when there is none.
int FindConnectedSocket(const std::string& local_ip, int local_port, const std::string& peer_ip, int peer_port);

// True when the peer of `fd` has closed its end or the connection broke. Never blocks.
bool PeerClosed(int fd);

}  // namespace talvin::shell::browser
