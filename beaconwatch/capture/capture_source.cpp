// SPDX-License-Identifier: Apache-2.0
#include "beaconwatch/capture/capture_source.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "beaconwatch/capture/link_layer.h"

namespace beaconwatch {
namespace {

// The longest Ethernet frame with two VLAN tags, and room to spare: a
// longer one is no supervision frame and reads as truncated.
constexpr int kSnapshotLength = 2048;
// The kernel's ring packs frames one after another in blocks (TPACKET_V3):
// 2 MiB hold some 14,000 supervision frames, 0.7 s at 20,000 frames/s. A
// block is handed over when full or after this timeout, which bounds the
// delay of a frame.
constexpr int kBufferSize = 2 * 1024 * 1024;
constexpr int kBlockTimeoutMs = 100;

// Seconds and microseconds are folded into one count of microseconds, so tv_sec 2 and tv_usec 500
// give 2,000,500. Files are opened with microsecond precision, so tv_usec holds microseconds there
// too.
int64_t TimeOf(const pcap_pkthdr* header) {
  return static_cast<int64_t>(header->ts.tv_sec) * 1'000'000 + static_cast<int64_t>(header->ts.tv_usec);
}

// Prefers the handle's own message and falls back to libpcap's generic text for the status code
// when that message is empty.
std::string ReasonOf(pcap_t* handle, int rc) {
  const char* text = pcap_geterr(handle);
  std::string reason = (text != nullptr && *text != '\0') ? text : pcap_statustostr(rc);
  // "No such device exists" alone does not say which one: the caller does.
  return reason;
}

// Creates, configures and activates one handle, then fixes its link type, installs the supervision
// filter and makes it non-blocking. Each failure closes the handle, returns null and leaves in
// `error` a message that names the interface.
pcap_t* OpenOne(const std::string& interface, std::string& error) {
  char errbuf[PCAP_ERRBUF_SIZE] = "";
  pcap_t* handle = pcap_create(interface.c_str(), errbuf);
  if (handle == nullptr) {
    error = "cannot capture on " + interface + ": " + errbuf;
    return nullptr;
  }
  pcap_set_snaplen(handle, kSnapshotLength);
  pcap_set_promisc(handle, 0);  // the supervision address is multicast: ours to hear anyway
  pcap_set_timeout(handle, kBlockTimeoutMs);
  pcap_set_buffer_size(handle, kBufferSize);
  int rc = pcap_activate(handle);
  if (rc < 0) {
    error = "cannot capture on " + interface + ": " + ReasonOf(handle, rc);
    pcap_close(handle);
    return nullptr;
  }
  // Every interface at once: Linux cooked v2, whose header bears the
  // interface of each frame (and its direction) but no destination.
  const bool any = interface == kAnyInterface;
  // libpcap changes the link type only on an active handle, since only then does it know which
  // types the device offers.
  if (any && pcap_set_datalink(handle, DLT_LINUX_SLL2) != 0) {
    error = "cannot capture on " + interface + ": no Linux cooked v2 capture: " + pcap_geterr(handle);
    pcap_close(handle);
    return nullptr;
  }
  // A named interface is kept only if it already delivers Ethernet; no other link type is tried,
  // because the supervision filter reads the Ethernet destination.
  if (!any && pcap_datalink(handle) != DLT_EN10MB) {
    error = "cannot capture on " + interface + ": not an Ethernet interface but " +
            LinkTypeText(pcap_datalink(handle)) + "; capture it with tcpdump -w and give the file to --read";
    pcap_close(handle);
    return nullptr;
  }
  bpf_program program{};
  // Compile, install, then go non-blocking, and the first step that fails stops the chain.
  // Non-blocking lets Poll's pcap_dispatch return when the descriptor had nothing for it, instead
  // of waiting.
  if (pcap_compile(handle, &program, any ? kCookedSupervisionFilter : kSupervisionFilter, 1,
                   PCAP_NETMASK_UNKNOWN) != 0 ||
      pcap_setfilter(handle, &program) != 0 || pcap_setnonblock(handle, 1, errbuf) != 0) {
    error = "cannot filter on " + interface + ": " + pcap_geterr(handle);
    pcap_freecode(&program);
    pcap_close(handle);
    return nullptr;
  }
  pcap_freecode(&program);
  return handle;
}

// Carried through pcap_dispatch's user pointer to OnFrame. It lives on Poll's stack for one
// dispatch and owns nothing.
struct DispatchContext {
  const std::function<void(const Packet&)>* sink;
  uint8_t input;
  uint16_t linkType;
};

// Wraps each frame without copying: `bytes` point into libpcap's buffer and hold only while the
// sink runs. Live frames have source 0, and their interface is `input`.
void OnFrame(u_char* user, const pcap_pkthdr* header, const u_char* bytes) {
  const auto* context = reinterpret_cast<const DispatchContext*>(user);
  Packet packet{bytes, header->caplen, header->len, TimeOf(header), context->input, 0, context->linkType};
  (*context->sink)(packet);
}

// Sums one counter, chosen by the member pointer, over all the handles. A handle whose statistics
// cannot be read adds nothing.
uint64_t SumOfStats(const std::vector<pcap_t*>& handles, u_int pcap_stat::*field) {
  uint64_t sum = 0;
  for (pcap_t* handle : handles) {
    pcap_stat stats{};
    if (pcap_stats(handle, &stats) == 0) sum += stats.*field;
  }
  return sum;
}

}  // namespace

const char kSupervisionFilter[] = "ether[0:4] = 0x01154e00 and ether[4] = 0x01";
// SLL2 has no destination: its protocol (first two bytes) the supervision
// frame's EtherType, HSR's tag, or a VLAN tag; never a frame going out.
const char kCookedSupervisionFilter[] =
    "(link[0:2] = 0x88fb or link[0:2] = 0x892f or link[0:2] = 0x8100 or link[0:2] = 0x88a8) and link[10] != 4";
const char kAnyInterface[] = "any";

// Opens the interfaces in order, so each one's place in handles_ becomes Packet::input and the
// index DroppedOn takes. On a failure the partly built capture goes out of scope and its
// destructor closes every handle opened so far. An empty list yields a capture with no handles.
std::unique_ptr<LiveCapture> LiveCapture::Open(const std::vector<std::string>& interfaces, std::string& error) {
  std::unique_ptr<LiveCapture> capture(new LiveCapture);
  for (const auto& interface : interfaces) {
    pcap_t* handle = OpenOne(interface, error);
    if (handle == nullptr) return nullptr;
    capture->handles_.push_back(handle);
  }
  return capture;
}

LiveCapture::~LiveCapture() {
  for (pcap_t* handle : handles_) pcap_close(handle);
}

// Builds a fresh poll set on each call: the capture descriptors first, then the caller's, whose
// results are copied back from offset handles_.size(). With two interfaces and one other
// descriptor, that descriptor's revents come from fds[2].
bool LiveCapture::Poll(int timeoutMs, const std::function<void(const Packet&)>& sink, std::string& error,
                       std::vector<pollfd>* others) {
  std::vector<pollfd> fds;
  for (pcap_t* handle : handles_) fds.push_back({pcap_get_selectable_fd(handle), POLLIN, 0});
  if (others != nullptr) fds.insert(fds.end(), others->begin(), others->end());
  const int ready = poll(fds.data(), fds.size(), timeoutMs);
  if (others != nullptr) {
    // A timeout or a failed poll clears the caller's revents, so events from an earlier call never
    // show.
    for (size_t i = 0; i < others->size(); ++i) (*others)[i].revents = ready > 0 ? fds[handles_.size() + i].revents : 0;
  }
  if (ready <= 0) return true;  // nothing came, or a signal
  for (size_t i = 0; i < handles_.size(); ++i) {
    if (fds[i].revents == 0) continue;
    DispatchContext context{&sink, static_cast<uint8_t>(i), static_cast<uint16_t>(pcap_datalink(handles_[i]))};
    // A count of -1 handles every frame in the buffer libpcap has at hand. The first failing
    // handle ends the call, and the handles after it are not served in this round.
    if (pcap_dispatch(handles_[i], -1, OnFrame, reinterpret_cast<u_char*>(&context)) == PCAP_ERROR) {
      error = std::string("capture failed: ") + pcap_geterr(handles_[i]);
      return false;
    }
  }
  return true;
}

uint64_t LiveCapture::Dropped() { return SumOfStats(handles_, &pcap_stat::ps_drop); }

uint64_t LiveCapture::DroppedOn(uint8_t input) {
  return input < handles_.size() ? SumOfStats({handles_[input]}, &pcap_stat::ps_drop) : 0;
}

uint64_t LiveCapture::Received() { return SumOfStats(handles_, &pcap_stat::ps_recv); }

std::vector<int> LiveCapture::Descriptors() const {
  std::vector<int> fds;
  for (pcap_t* handle : handles_) fds.push_back(pcap_get_selectable_fd(handle));
  return fds;
}

// Joins libpcap's description with the number, or gives only the number: an unknown 9999 becomes
// "link type 9999".
std::string LinkTypeText(int linkType) {
  // pcapng gives link types as stored; libpcap names the few that differ
  // from its own numbers (raw IP) by its own.
  const char* description = pcap_datalink_val_to_description(linkType == 101 ? DLT_RAW : linkType);
  const std::string number = std::to_string(linkType);
  return description != nullptr ? std::string(description) + " (" + number + ")" : "link type " + number;
}

// Opens the bytes, refuses a directory and lets CaptureStream undo gzip. It then reads the first
// byte to choose between the pcapng reader and libpcap. Every failure returns null with a message
// naming the input, and the partly built capture's destructor frees whatever was opened.
std::unique_ptr<FileCapture> FileCapture::Open(const std::string& path, std::string& error) {
  const bool standardInput = path == "-";
  const std::string name = standardInput ? "standard input" : path;
  // Standard input is duplicated because CaptureStream closes the descriptor it takes, which would
  // otherwise close descriptor 0 itself.
  const int fd = standardInput ? dup(STDIN_FILENO) : open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = "cannot read " + name + ": " + strerror(errno);
    return nullptr;
  }
  struct stat status {};
  if (fstat(fd, &status) == 0 && S_ISDIR(status.st_mode)) {
    close(fd);
    error = "cannot read " + name + ": it is a directory";
    return nullptr;
  }
  bool empty = false;
  std::unique_ptr<FileCapture> capture(new FileCapture);
  capture->stream_ = CaptureStream::Open(fd, empty, error);
  if (!capture->stream_) {
    error = "cannot read " + name + ": " + error;
    return nullptr;
  }
  if (empty) {
    error = "cannot read " + name + (standardInput ? ": nothing came" : ": the file is empty");
    return nullptr;
  }
  FILE* file = capture->stream_->file();
  // pcapng begins with 0x0A, no classic pcap file does (a1 b2, d4 c3, 4d 3c):
  // one byte tells them apart, and goes back also into a pipe.
  const int first = getc(file);
  // The byte is read through the stdio stream, so for a gzip file it is the first decompressed
  // byte. ungetc puts it back into that stream's buffer, not into the descriptor.
  if (first != EOF) ungetc(first, file);
  if (first == (kPcapngSectionHeader & 0xFF)) {
    capture->pcapng_ = std::make_unique<PcapngReader>(file);
    return capture;
  }
  char errbuf[PCAP_ERRBUF_SIZE] = "";
  // Microsecond precision makes libpcap scale nanosecond files down, so TimeOf works the same for
  // every classic file.
  pcap_t* handle = pcap_fopen_offline_with_tstamp_precision(file, PCAP_TSTAMP_PRECISION_MICRO, errbuf);
  if (handle == nullptr) {
    // A fault of the stream explains the failure first. After that, libpcap's two common messages
    // get plainer words, with "compressed, but" in front when the gzip layer itself was fine.
    const std::string compressed = capture->stream_->compressed() ? "compressed, but " : "";
    const std::string fault = capture->stream_->fault();
    error = "cannot read " + name + ": " +
            (!fault.empty() ? fault
                            : strstr(errbuf, "unknown file format") != nullptr
                                ? compressed + "neither a pcap nor a pcapng capture"
                                : strstr(errbuf, "truncated") != nullptr ? compressed + "the file ends inside its header"
                                                                         : std::string(errbuf));
    return nullptr;
  }
  // The handle is stored before the link check so that, on the failure just below, the destructor
  // closes the handle and the FILE with it.
  capture->handle_ = handle;
  capture->linkType_ = static_cast<uint16_t>(pcap_datalink(handle));
  if (!IsReadableLink(capture->linkType_)) {
    error = "cannot read " + name + ": not a capture of Ethernet frames but of " + LinkTypeText(capture->linkType_);
    return nullptr;
  }
  return capture;
}

FileCapture::~FileCapture() {
  if (handle_ != nullptr) pcap_close(handle_);  // closes the stream's FILE too
  // pcap_close has already closed the FILE, so the stream must forget it before its own destructor
  // runs; the stream still closes its descriptor. Members are destroyed in reverse order, so
  // pcapng_ goes before the stream it reads.
  if (handle_ != nullptr && stream_) stream_->Release();
}

// A false result with `error` left empty is a clean end. When both are present, a stream fault is
// reported instead of the reader's or libpcap's message.
bool FileCapture::Next(Packet& packet, std::string& error) {
  if (pcapng_) {
    PcapngPacket read;
    const PcapngReader::Status status = pcapng_->Next(read, error);
    if (status == PcapngReader::Status::Packet) {
      const uint16_t link = pcapng_->Interfaces()[read.interface].linkType;
      packet = Packet{read.bytes, read.length, read.wireLength, read.time, 0, read.interface, link};
      return true;
    }
    if (!stream_->fault().empty()) {
      error = stream_->fault();
    } else if (status == PcapngReader::Status::Damaged) {
      error = "damaged capture file: " + error;
    }
    return false;
  }
  pcap_pkthdr* header = nullptr;
  const u_char* bytes = nullptr;
  // A result of 1 is a frame and PCAP_ERROR is damage. The end of the file gives PCAP_ERROR_BREAK
  // and leaves `error` empty.
  const int rc = pcap_next_ex(handle_, &header, &bytes);
  if (rc == 1) {
    packet = Packet{bytes, header->caplen, header->len, TimeOf(header), 0, 0, linkType_};
    return true;
  }
  if (!stream_->fault().empty()) {
    error = stream_->fault();
  } else if (rc == PCAP_ERROR) {
    error = std::string("damaged capture file: ") + pcap_geterr(handle_);
  }
  return false;
}

uint16_t FileCapture::LinkType(uint32_t source) const {
  if (pcapng_) return source < pcapng_->Interfaces().size() ? pcapng_->Interfaces()[source].linkType : 0;
  return linkType_;
}

std::string FileCapture::SourceName(uint32_t source, const std::string& fallback) const {
  if (pcapng_ && source < pcapng_->Interfaces().size()) return pcapng_->Interfaces()[source].name;
  return fallback;
}

}  // namespace beaconwatch

namespace beaconwatch {
namespace {

// `expression` compiled for `linkType` into `program`: "" or libpcap's message.
std::string Compile(const std::string& expression, int linkType, bpf_program& program) {
  // A dead handle of this link type lets libpcap compile with that link layer's offsets without
  // any device. The compiled program outlives the handle.
  pcap_t* dead = pcap_open_dead(linkType, kSnapshotLength);
  if (dead == nullptr) return "cannot compile a filter for " + LinkTypeText(linkType);
  std::string error;
  if (pcap_compile(dead, &program, expression.c_str(), 1, PCAP_NETMASK_UNKNOWN) != 0) {
    error = pcap_geterr(dead);
    if (error.empty()) error = "cannot compile";
  }
  pcap_close(dead);
  return error;
}

}  // namespace

std::string PacketFilter::Check(const std::string& expression, int linkType) {
  bpf_program program{};
  const std::string error = Compile(expression, linkType, program);
  if (error.empty()) pcap_freecode(&program);
  return error;
}

PacketFilter::~PacketFilter() {
  for (auto& [link, program] : programs_) pcap_freecode(&program);
}

// An empty expression passes everything. A program is compiled on the first packet of each link
// type and kept. A failed compile is not kept, so each later packet of that type tries again and
// reports the error again.
bool PacketFilter::Passes(const Packet& packet, std::string& error) {
  if (expression_.empty()) return true;
  auto found = programs_.find(packet.linkType);
  if (found == programs_.end()) {
    bpf_program program{};
    const std::string why = Compile(expression_, packet.linkType, program);
    if (!why.empty()) {
      error = "the filter '" + expression_ + "' cannot be used on " + LinkTypeText(packet.linkType) + ": " + why;
      return false;
    }
    // The map takes over the program's instructions, and the destructor frees them.
    found = programs_.emplace(packet.linkType, program).first;
  }
  pcap_pkthdr header{};
  header.caplen = static_cast<bpf_u_int32>(packet.length);
  header.len = static_cast<bpf_u_int32>(packet.wireLength);
  return pcap_offline_filter(&found->second, &header, packet.bytes) != 0;
}

}  // namespace beaconwatch
