// SPDX-License-Identifier: Apache-2.0
#include "beaconwatch/program/control_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace beaconwatch {
namespace {

// ReadLine stops once the text gathered reaches this many bytes without a newline; one recv may
// add up to this many more before the check.
constexpr size_t kMaxRequest = 256;
constexpr int kRequestWaitMs = 100;

// Fills `address` for `path`, rejecting an empty path or one that leaves no room for the
// terminating NUL in sun_path.
bool Address(const std::string& path, sockaddr_un& address, std::string& error) {
  address = {};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    error = "the control socket's path is too long: " + path;
    return false;
  }
  // The copy includes the NUL, which fits because the size check above left room for it.
  memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// One line from `fd` within `waitMs`, without its newline; false when none came whole.
bool ReadLine(int fd, int waitMs, std::string& line) {
  line.clear();
  char buffer[kMaxRequest];
  // Each poll waits up to `waitMs` afresh, so a line that trickles in can take longer than
  // `waitMs` in all.
  while (line.size() < kMaxRequest) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, waitMs) <= 0) return false;
    const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    // A recv cut short by a signal is retried; zero (peer closed) or another error ends the read
    // unanswered.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    line.append(buffer, static_cast<size_t>(got));
    // Anything after the first newline is dropped, so one request is taken per connection.
    const size_t end = line.find('\n');
    if (end != std::string::npos) {
      line.resize(end);
      return true;
    }
  }
  return false;
}

}  // namespace

std::unique_ptr<ControlSocket> ControlSocket::Open(const std::string& path, std::string& error) {
  sockaddr_un address;
  if (!Address(path, address, error)) return nullptr;
  // Non-blocking, so the accept4 in Serve returns at once when no client waits.
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    error = std::string("cannot open the control socket: ") + strerror(errno);
    return nullptr;
  }
  struct stat st {};
  // Only a socket left at `path` is removed; any other kind of file stays, and the bind then
  // fails.
  if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(path.c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || chmod(path.c_str(), 0660) != 0 ||
      listen(fd, 8) != 0) {
    error = "cannot listen on " + path + ": " + strerror(errno);
    close(fd);
    return nullptr;
  }
  return std::unique_ptr<ControlSocket>(new ControlSocket(fd, path));
}

// Closes the listening socket and removes its file from the filesystem.
ControlSocket::~ControlSocket() {
  close(fd_);
  unlink(path_.c_str());
}

void ControlSocket::Serve(const std::function<std::string(std::string_view request)>& answer) {
  // A few at a time: the capture goes on between them.
  for (int served = 0; served < 8; ++served) {
    // The accepted socket is blocking (accept4 gets no SOCK_NONBLOCK), so ReadLine's poll is what
    // bounds the wait for the request.
    const int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;  // none waiting (EAGAIN), or gone
    std::string request;
    if (ReadLine(client, kRequestWaitMs, request)) {
      // MSG_NOSIGNAL keeps a client that has gone from raising SIGPIPE; MSG_DONTWAIT keeps send
      // from waiting on a slow reader.
      const std::string reply = answer(request) + "\n";
      (void)!send(client, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    close(client);
  }
}

AskStatus AskService(const std::string& path, const std::string& request, std::string& answer, std::string& error) {
  sockaddr_un address;
  if (!Address(path, address, error)) return AskStatus::Failed;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = strerror(errno);
    return AskStatus::Failed;
  }
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    const int why = errno;
    close(fd);
    error = path + ": " + strerror(why);
    // ENOENT (no socket file) or ECONNREFUSED (nobody listening) means the service is not running;
    // any other error is a failure.
    return why == ENOENT || why == ECONNREFUSED ? AskStatus::NotRunning : AskStatus::Failed;
  }
  const std::string line = request + "\n";
  const bool sent = send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
  // The answer is awaited for up to ten seconds, and only if the whole request line was sent.
  const bool read = sent && ReadLine(fd, 10'000, answer);
  close(fd);
  if (!read) {
    error = path + ": no answer from the service";
    return AskStatus::Failed;
  }
  return AskStatus::Answered;
}

}  // namespace beaconwatch
