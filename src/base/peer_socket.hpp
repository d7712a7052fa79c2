// Finding the socket of the connection a request arrived on, so a long-lived response (an event stream, a
// relayed model answer) can notice at once that its client went away; and telling loopback hosts apart.
//
// cpp-httplib does not hand the socket to a handler, but it does give the addresses of both ends. The
// kernel's connection table (/proc/net/tcp, tcp6) names the socket inode of that address pair, and
// /proc/self/fd the descriptor with that inode. Only path lookups are made, never a call on another
// thread's descriptor, so this cannot disturb a descriptor being closed elsewhere. Linux only.
// Stateless; any thread.
#pragma once

#include <string>

namespace talvin::base {

// True for "localhost" and the loopback addresses (127.0.0.0/8, ::1).
bool IsLoopbackHost(const std::string& host);

// This process's descriptor of the TCP connection whose local end is local_ip:local_port and whose peer is
// peer_ip:peer_port (numeric addresses); -1 when there is none.
int FindConnectedSocket(const std::string& local_ip, int local_port, const std::string& peer_ip, int peer_port);

// True when the peer of `fd` has closed its end or the connection broke. Never blocks.
bool PeerClosed(int fd);

}  // namespace talvin::base
