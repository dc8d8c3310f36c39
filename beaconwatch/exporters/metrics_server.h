// SPDX-License-Identifier: Apache-2.0
// The HTTP endpoint /metrics (libmicrohttpd), run from BeaconWatch's own
// poll loop: no thread of its own. Its sockets are non-blocking and a
// scrape is written piece by piece as the client takes it (gzipped piece
// by piece when the client asks), so a slow or stuck client holds a
// connection slot, never the capture.
//
// The server accepts connections itself and hands one to libmicrohttpd
// once its first byte has come (a TLS ClientHello is closed there, with a
// hint in the log). A request must arrive whole within a few seconds of
// its connection's acceptance, however it trickles; a connection that has
// had its answers waits longer for its next request (keep-alive). There
// are limits all told and per client address; when one is reached, a
// newcomer takes the slot of the oldest connection that has not yet sent
// a whole request, or else of the one that has waited longest for its next
// request, so slots held by trickling or idle clients never keep a scrape
// out. Only connections busy with an answer are never evicted: with all
// slots busy, the newcomer is closed at once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "beaconwatch/exporters/listen_address.h"
#include "beaconwatch/exporters/metrics_exporter.h"

namespace beaconwatch {

struct MetricsServerLimits {
  // Each scrape in progress holds its table's keys, a piece of text (some
  // 250 KiB with 10,000 nodes) and, gzipped, a compressor's 50 KiB: the
  // limit bounds that memory too.
  unsigned connections = 32;        // at once, all told
  unsigned perAddress = 16;         // at once, from one client address
  unsigned requestSeconds = 5;      // from acceptance until the request is whole
  unsigned idleSeconds = 10;        // an answer the client takes nothing of is given up after this
  unsigned keepAliveSeconds = 300;  // a connection that had its answers waits this long for the next request
};

// Where the server says what an operator should know (a client speaking
// TLS to it): one line, without a newline; the caller logs it as a warning.
using MetricsServerNotes = std::function<void(const std::string&)>;

// Whether an Accept-Encoding header's value takes gzip (a coding named with
// a q-value above 0, or "*" when gzip is not named).
bool AcceptsGzip(std::string_view acceptEncoding);

class MetricsServer {
 public:
  // Listens on `address`; nullptr with the reason in `error` when it cannot.
  static std::unique_ptr<MetricsServer> Start(const ListenAddress& address, PairViews views, std::string& error,
                                              MetricsServerLimits limits = {}, MetricsServerNotes notes = {});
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
  const ListenAddress& address() const;

  struct State;  // metrics_server.cpp

 private:
  explicit MetricsServer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace beaconwatch
