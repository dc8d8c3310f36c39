// SPDX-License-Identifier: Apache-2.0
// Room beaconwatch/capture/: where frames come from (interfaces, capture
// files) and the pcapng writer. Uses wire.
//
// Where BeaconWatch's frames come from: live interfaces through libpcap,
// with a kernel filter that lets only frames to the supervision address
// through, or a pcap/pcapng file with its own timestamps and, in pcapng,
// the interface of every frame.
#pragma once

#include <pcap/pcap.h>
#include <poll.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "beaconwatch/capture/capture_stream.h"
#include "beaconwatch/capture/pcapng_reader.h"

namespace beaconwatch {

struct Packet {
  const uint8_t* bytes = nullptr;
  size_t length = 0;      // captured
  size_t wireLength = 0;  // on the wire
  int64_t time = 0;       // microseconds since the epoch
  uint8_t input = 0;      // which interface, in the order given
  uint32_t source = 0;    // reading a file: which of its interfaces (FileCapture::SourceName)
  uint16_t linkType = 1;  // the link layer of `bytes` (link_layer.h)
};

// A link type in words: "Linux cooked v2 (276)".
std::string LinkTypeText(int linkType);

// The filter: destination 01-15-4E-00-01-xx, whatever follows.
extern const char kSupervisionFilter[];
// On Linux cooked v2 (-i any), which has no destination: the supervision
// EtherType, an HSR or a VLAN tag, received (not going out).
extern const char kCookedSupervisionFilter[];
// The pseudo-interface of every interface, captured as Linux cooked v2.
extern const char kAnyInterface[];

class LiveCapture {
 public:
  // Opens every interface; on failure nothing stays open and `error` names
  // the interface and the capture library's reason.
  static std::unique_ptr<LiveCapture> Open(const std::vector<std::string>& interfaces, std::string& error);
  ~LiveCapture();
  LiveCapture(const LiveCapture&) = delete;
  LiveCapture& operator=(const LiveCapture&) = delete;

  // Waits up to `timeoutMs` for frames and hands every one that came to
  // `sink`. False when a capture failed (the reason in `error`). `others`:
  // further descriptors to wait for in the same poll, their revents set.
  bool Poll(int timeoutMs, const std::function<void(const Packet&)>& sink, std::string& error,
            std::vector<pollfd>* others = nullptr);
  // Frames the kernel dropped for lack of room, over all interfaces.
  uint64_t Dropped();
  // Those of the interface `input` (its place in the order given).
  uint64_t DroppedOn(uint8_t input);
  // Frames the kernel handed over (after the filter), over all interfaces.
  uint64_t Received();
  // The descriptors a caller's own poll loop waits on; Poll(0, ...) when
  // one is readable.
  std::vector<int> Descriptors() const;

 private:
  LiveCapture() = default;
  std::vector<pcap_t*> handles_;
};

class FileCapture {
 public:
  // `path` "-" is standard input. The file may be gzip-compressed.
  static std::unique_ptr<FileCapture> Open(const std::string& path, std::string& error);
  ~FileCapture();
  FileCapture(const FileCapture&) = delete;
  FileCapture& operator=(const FileCapture&) = delete;

  // The next frame, of whatever link type; false at the end of the file, or
  // on a damaged file with the reason in `error`.
  bool Next(Packet& packet, std::string& error);
  // The name of an interface of the file: its name in a pcapng file (else
  // "if<N>"); in a classic pcap file, which knows of none, `fallback`.
  std::string SourceName(uint32_t source, const std::string& fallback) const;
  // The link type of an interface of the file.
  uint16_t LinkType(uint32_t source) const;
  // Whether it is a pcapng file (whose interfaces have names).
  bool IsPcapng() const { return pcapng_ != nullptr; }
  // The drops the file recorded (pcapng statistics blocks) since the last
  // call, `interface` of each as Packet::source.
  std::vector<PcapngStatistics> TakeStatistics() {
    return pcapng_ ? pcapng_->TakeStatistics() : std::vector<PcapngStatistics>{};
  }

 private:
  FileCapture() = default;
  std::unique_ptr<CaptureStream> stream_;
  pcap_t* handle_ = nullptr;  // a classic pcap file, read by libpcap
  uint16_t linkType_ = 1;     // and its link type
  std::unique_ptr<PcapngReader> pcapng_;  // or a pcapng file, read by our own reader
};

// A capture filter expression in libpcap's syntax (tcpdump's), applied to
// packets of any link type: compiled for each as its first packet comes.
class PacketFilter {
 public:
  // Empty: every packet passes.
  explicit PacketFilter(std::string expression) : expression_(std::move(expression)) {}
  ~PacketFilter();
  PacketFilter(const PacketFilter&) = delete;
  PacketFilter& operator=(const PacketFilter&) = delete;

  // Why `expression` cannot be compiled for `linkType` (libpcap's message),
  // or "" when it can.
  static std::string Check(const std::string& expression, int linkType);
  // Whether `packet` matches; false with `error` set when the expression
  // cannot be compiled for the packet's link type.
  bool Passes(const Packet& packet, std::string& error);

 private:
  std::string expression_;
  std::map<uint16_t, bpf_program> programs_;  // by link type
};

}  // namespace beaconwatch
