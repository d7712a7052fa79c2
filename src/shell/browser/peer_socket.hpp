// Finding the socket of the connection a request arrived on, so a long-lived response (the event stream)
// can notice at once that its client went away.
//
// cpp-httplib does not hand the socket to a handler, but it does give the addresses of both ends; a
// connected socket of this process is the only one with that pair. Linux only (reads /proc/self/fd).
// Stateless; any thread.
#pragma once

#include <string>

namespace talvin::shell::browser {

// The connected TCP socket of this process whose local end is local_ip:local_port and whose peer is
// peer_ip:peer_port (numeric addresses as getnameinfo writes them); -1 when there is none.
int FindConnectedSocket(const std::string& local_ip, int local_port, const std::string& peer_ip, int peer_port);

// True when the peer of `fd` has closed its end or the connection broke. Never blocks.
bool PeerClosed(int fd);

}  // namespace talvin::shell::browser
