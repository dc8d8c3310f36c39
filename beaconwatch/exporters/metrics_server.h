// SPDX-License-Identifier: Apache-2.0
// The HTTP endpoint /metrics (libmicrohttpd), run from BeaconWatch's own
// poll loop: no thread of its own. Its sockets are non-blocking and a
// scrape is written piece by piece as the client takes it, so a slow or
// stuck client holds a connection slot, never the capture. Connections
// beyond a limit (all told and per client address) are closed right after
// they are accepted, and an idle one after a timeout.
#pragma once

#include <memory>
#include <string>

#include "beaconwatch/exporters/listen_address.h"
#include "beaconwatch/exporters/metrics_exporter.h"

struct MHD_Daemon;

namespace beaconwatch {

struct MetricsServerLimits {
  // Each scrape in progress holds its table's keys and a piece of text
  // (some 250 KiB with 10,000 nodes): the limit bounds that memory too.
  unsigned connections = 32;     // at once, all told
  unsigned perAddress = 16;      // at once, from one client address
  unsigned idleSeconds = 10;     // a connection without progress is closed after this
};

class MetricsServer {
 public:
  // Listens on `address`; nullptr with the reason in `error` when it cannot.
  static std::unique_ptr<MetricsServer> Start(const ListenAddress& address, PairViews views, std::string& error,
                                              MetricsServerLimits limits = {});
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  // The descriptor to poll for input; Run() when it is readable or when
  // TimeoutMs() has passed.
  int Fd() const;
  // How long the loop may wait before Run() is due; -1: no limit.
  int TimeoutMs() const;
  // Accepts, reads and writes what is ready, without blocking.
  void Run();
  const ListenAddress& address() const { return address_; }

 private:
  MetricsServer() = default;
  MHD_Daemon* daemon_ = nullptr;
  int listenFd_ = -1;
  int fd_ = -1;
  ListenAddress address_;
  PairViews views_;
};

}  // namespace beaconwatch
