#include "beaconwatch/capture_source.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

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
constexpr size_t kFileBuffer = 1 << 20;

Micros TimeOf(const pcap_pkthdr* header) {
  return static_cast<Micros>(header->ts.tv_sec) * kSecond + static_cast<Micros>(header->ts.tv_usec);
}

std::string ReasonOf(pcap_t* handle, int rc) {
  const char* text = pcap_geterr(handle);
  std::string reason = (text != nullptr && *text != '\0') ? text : pcap_statustostr(rc);
  // "No such device exists" alone does not say which one: the caller does.
  return reason;
}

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
  if (pcap_datalink(handle) != DLT_EN10MB) {
    error = "cannot capture on " + interface + ": not an Ethernet interface";
    pcap_close(handle);
    return nullptr;
  }
  bpf_program program{};
  if (pcap_compile(handle, &program, kSupervisionFilter, 1, PCAP_NETMASK_UNKNOWN) != 0 ||
      pcap_setfilter(handle, &program) != 0 || pcap_setnonblock(handle, 1, errbuf) != 0) {
    error = "cannot filter on " + interface + ": " + pcap_geterr(handle);
    pcap_freecode(&program);
    pcap_close(handle);
    return nullptr;
  }
  pcap_freecode(&program);
  return handle;
}

struct DispatchContext {
  const std::function<void(const Packet&)>* sink;
  uint8_t input;
};

void OnFrame(u_char* user, const pcap_pkthdr* header, const u_char* bytes) {
  const auto* context = reinterpret_cast<const DispatchContext*>(user);
  Packet packet{bytes, header->caplen, header->len, TimeOf(header), context->input};
  (*context->sink)(packet);
}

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

bool LiveCapture::Poll(int timeoutMs, const std::function<void(const Packet&)>& sink, std::string& error,
                       std::vector<pollfd>* others) {
  std::vector<pollfd> fds;
  for (pcap_t* handle : handles_) fds.push_back({pcap_get_selectable_fd(handle), POLLIN, 0});
  if (others != nullptr) fds.insert(fds.end(), others->begin(), others->end());
  const int ready = poll(fds.data(), fds.size(), timeoutMs);
  if (others != nullptr) {
    for (size_t i = 0; i < others->size(); ++i) (*others)[i].revents = ready > 0 ? fds[handles_.size() + i].revents : 0;
  }
  if (ready <= 0) return true;  // nothing came, or a signal
  for (size_t i = 0; i < handles_.size(); ++i) {
    if (fds[i].revents == 0) continue;
    DispatchContext context{&sink, static_cast<uint8_t>(i)};
    if (pcap_dispatch(handles_[i], -1, OnFrame, reinterpret_cast<u_char*>(&context)) == PCAP_ERROR) {
      error = std::string("capture failed: ") + pcap_geterr(handles_[i]);
      return false;
    }
  }
  return true;
}

uint64_t LiveCapture::Dropped() { return SumOfStats(handles_, &pcap_stat::ps_drop); }

uint64_t LiveCapture::Received() { return SumOfStats(handles_, &pcap_stat::ps_recv); }

std::vector<int> LiveCapture::Descriptors() const {
  std::vector<int> fds;
  for (pcap_t* handle : handles_) fds.push_back(pcap_get_selectable_fd(handle));
  return fds;
}

std::unique_ptr<FileCapture> FileCapture::Open(const std::string& path, std::string& error) {
  char errbuf[PCAP_ERRBUF_SIZE] = "";
  // Read in large pieces: libpcap asks for each record on its own.
  FILE* file = fopen(path.c_str(), "rbe");
  if (file == nullptr) {
    error = "cannot read " + path + ": " + strerror(errno);
    return nullptr;
  }
  setvbuf(file, nullptr, _IOFBF, kFileBuffer);
  std::unique_ptr<FileCapture> capture(new FileCapture);
  // pcapng begins with 0x0A, no classic pcap file does (a1 b2, d4 c3, 4d 3c):
  // one byte tells them apart, and goes back also into a pipe.
  const int first = getc(file);
  if (first != EOF) ungetc(first, file);
  if (first == (kPcapngSectionHeader & 0xFF)) {
    capture->file_ = file;
    capture->pcapng_ = std::make_unique<PcapngReader>(file);
    return capture;
  }
  pcap_t* handle = pcap_fopen_offline_with_tstamp_precision(file, PCAP_TSTAMP_PRECISION_MICRO, errbuf);
  if (handle == nullptr) {
    fclose(file);  // libpcap leaves it to its caller when it fails
    error = "cannot read " + path + ": " + errbuf;
    return nullptr;
  }
  if (pcap_datalink(handle) != DLT_EN10MB) {
    error = "cannot read " + path + ": not an Ethernet capture (link type " +
            std::to_string(pcap_datalink(handle)) + ")";
    pcap_close(handle);
    return nullptr;
  }
  capture->handle_ = handle;
  return capture;
}

FileCapture::~FileCapture() {
  if (handle_ != nullptr) pcap_close(handle_);
  if (file_ != nullptr) fclose(file_);
}

bool FileCapture::Next(Packet& packet, std::string& error) {
  if (pcapng_) {
    PcapngPacket read;
    const PcapngReader::Status status = pcapng_->Next(read, error);
    if (status == PcapngReader::Status::Packet) {
      packet = Packet{read.bytes, read.length, read.wireLength, read.time, 0, read.interface};
      return true;
    }
    if (status == PcapngReader::Status::Damaged) {
      error = "damaged capture file: " + error;
    } else if (const auto& all = pcapng_->Interfaces();
               !all.empty() && std::none_of(all.begin(), all.end(), [](const PcapngInterface& i) {
                 return i.linkType == DLT_EN10MB;
               })) {
      error = "not an Ethernet capture (link type " + std::to_string(all.front().linkType) + ")";
    }
    return false;
  }
  pcap_pkthdr* header = nullptr;
  const u_char* bytes = nullptr;
  const int rc = pcap_next_ex(handle_, &header, &bytes);
  if (rc == 1) {
    packet = Packet{bytes, header->caplen, header->len, TimeOf(header), 0, 0};
    return true;
  }
  if (rc == PCAP_ERROR) error = std::string("damaged capture file: ") + pcap_geterr(handle_);
  return false;
}

std::string FileCapture::SourceName(uint32_t source, const std::string& fallback) const {
  if (pcapng_ && source < pcapng_->Interfaces().size()) return pcapng_->Interfaces()[source].name;
  return fallback;
}

}  // namespace beaconwatch
