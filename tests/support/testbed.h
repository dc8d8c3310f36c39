// SPDX-License-Identifier: Apache-2.0
// The project's test bed: a private pair of network namespaces, "host" for
// the cards the sender drives and "peer" for the far end of each card's veth
// pair (and its gateway), with names unique to the run. Everything is
// removed when the test bed goes, even when the test failed.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

using Mac = std::array<uint8_t, 6>;

class TestBed {
 public:
  // Why network tests cannot run here (not root, no "ip netns"), or nothing.
  static std::optional<std::string> Unavailable();

  TestBed();
  ~TestBed();
  TestBed(const TestBed&) = delete;
  TestBed& operator=(const TestBed&) = delete;

  const std::string& host() const { return host_; }
  const std::string& peer() const { return peer_; }

  // A card `name` in the host namespace, its peer "p" + name in the peer
  // namespace, both up. With a gateway, the card gets an address and a
  // default route via the peer end, which answers ARP.
  void AddCard(const std::string& name, bool withGateway = false);
  // The peer end of a card's veth pair.
  static std::string PeerOf(const std::string& card) { return "p" + card; }

  Mac MacOf(const std::string& card);
  // Runs "ip -n <host> <args>"; throws when it fails.
  void Ip(const std::string& args, bool inPeer = false);

 private:
  std::string host_;
  std::string peer_;
  int subnets_ = 0;
};

// Puts the calling thread into a named network namespace for its lifetime,
// so the platform layer can be tested against the kernel of that namespace.
class InNamespace {
 public:
  explicit InNamespace(const std::string& netns);
  ~InNamespace();
  InNamespace(const InNamespace&) = delete;
  InNamespace& operator=(const InNamespace&) = delete;

 private:
  int own_ = -1;
};

// A raw socket bound to `card` in the named namespace, with room for many
// frames queued; throws when it cannot.
int RawSocketOn(const std::string& netns, const std::string& card);

// Hand-made frames written onto a card of the test bed (from its namespace:
// the card's far end receives them), as a node, a RedBox or a miswired
// node would put them on the wire.
class FrameInjector {
 public:
  FrameInjector(const std::string& netns, const std::string& card);
  ~FrameInjector();
  FrameInjector(const FrameInjector&) = delete;
  FrameInjector& operator=(const FrameInjector&) = delete;

  // Writes one whole frame; throws when the card takes it not.
  void Send(const std::vector<uint8_t>& frame);

 private:
  int fd_ = -1;
  std::string card_;
};

// Runs a shell command; its exit status.
int Shell(const std::string& command);

}  // namespace testing_support
