// SPDX-License-Identifier: Apache-2.0
// The running service's control socket (/run/beaconwatch/control): a line
// asked, a line answered, one request a connection. Only root and the
// service's group may use it (mode 0660 in the unit's RuntimeDirectory).
//
//   retire MAC [PAIR]   ->  retired MAC PAIR...  |  unknown MAC ...  |  expected MAC PAIR  |  error ...
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace beaconwatch {

inline constexpr const char* kControlSocket = "/run/beaconwatch/control";

class ControlSocket {
 public:
  // Listening at `path` (a socket left there is replaced), mode 0660.
  static std::unique_ptr<ControlSocket> Open(const std::string& path, std::string& error);
  ~ControlSocket();
  ControlSocket(const ControlSocket&) = delete;
  ControlSocket& operator=(const ControlSocket&) = delete;

  int Fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // Answers the connections waiting, each request by `answer`. A client
  // that does not send its line at once (within a tenth of a second) is
  // closed unanswered: the service never waits on one.
  void Serve(const std::function<std::string(std::string_view request)>& answer);

 private:
  ControlSocket(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

enum class AskStatus { Answered, NotRunning, Failed };
// Sends `request` to the service at `path`: its answer line, or why not.
AskStatus AskService(const std::string& path, const std::string& request, std::string& answer, std::string& error);

}  // namespace beaconwatch
