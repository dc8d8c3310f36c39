// SPDX-License-Identifier: Apache-2.0
#include "tests/support/frame_capture.h"

#include "tests/support/testbed.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netpacket/packet.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace testing_support {
namespace {

// The frame type that both the socket's protocol filter and its bind select.
constexpr uint16_t kSupervisionType = 0x88FB;

// Returns a packet socket bound to one interface that receives only kSupervisionType frames, or -1
// after closing it on any failure.
int OpenIn(const std::string& interface) {
  const int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(kSupervisionType));
  if (fd < 0) return -1;
  sockaddr_ll link{};
  link.sll_family = AF_PACKET;
  link.sll_protocol = htons(kSupervisionType);
  // if_nametoindex returns 0 for an unknown name, and that is rejected below before binding.
  link.sll_ifindex = static_cast<int>(if_nametoindex(interface.c_str()));
  const int on = 1;
  // Room for the bursts of the no-pause sender (as root; else the default).
  const int room = 8 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room);
  // SO_TIMESTAMPNS makes the kernel attach each frame's receive time, which Next reads back.
  if (link.sll_ifindex == 0 || bind(fd, reinterpret_cast<sockaddr*>(&link), sizeof link) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// An empty netns means the caller's own namespace. Otherwise the socket is made while InNamespace
// is in effect.
FrameCapture::FrameCapture(const std::string& netns, const std::string& interface) {
  if (netns.empty()) {
    fd_ = OpenIn(interface);
  } else {
    // A packet socket stays in the namespace it was made in.
    InNamespace inside(netns);
    fd_ = OpenIn(interface);
  }
  // Any failure becomes an exception, so every constructed object holds an open socket.
  if (fd_ < 0) throw std::runtime_error("cannot capture on " + interface + " in " + netns);
}

FrameCapture::~FrameCapture() {
  if (fd_ >= 0) close(fd_);
}

// Waits up to timeoutMs for one frame. Returns false on timeout, on a receive error, and for
// frames this host sent out on the interface.
bool FrameCapture::Next(CapturedFrame& frame, int timeoutMs) {
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, timeoutMs) <= 0) return false;
  uint8_t buffer[2048];
  char control[256];
  sockaddr_ll from{};
  iovec io{buffer, sizeof buffer};
  msghdr message{};
  message.msg_name = &from;
  message.msg_namelen = sizeof from;
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  const ssize_t n = recvmsg(fd_, &message, 0);
  if (n <= 0 || from.sll_pkttype == PACKET_OUTGOING) return false;
  frame.bytes.assign(buffer, buffer + n);
  timespec when{};
  // Fallback time taken when the frame arrives without a kernel timestamp.
  clock_gettime(CLOCK_REALTIME, &when);
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_TIMESTAMPNS) {
      memcpy(&when, CMSG_DATA(c), sizeof when);
    }
  }
  // Seconds as a double, for example 5 s and 500000000 ns give 5.5.
  frame.time = static_cast<double>(when.tv_sec) + static_cast<double>(when.tv_nsec) / 1e9;
  return true;
}

// Gathers up to `count` frames and returns fewer when `limit` runs out. Rejected outgoing frames
// do not end the wait, since the remaining time is recomputed each round.
std::vector<CapturedFrame> FrameCapture::Collect(size_t count, std::chrono::milliseconds limit) {
  std::vector<CapturedFrame> frames;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (frames.size() < count) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    CapturedFrame frame;
    if (Next(frame, static_cast<int>(left.count()))) frames.push_back(std::move(frame));
  }
  return frames;
}

std::string MacText(const uint8_t* mac) {
  char text[18];
  // 17 characters plus the terminating NUL fill the 18-byte buffer.
  snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  return text;
}

std::string HexText(const std::vector<uint8_t>& bytes) {
  std::string text;
  char byte[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Uppercase pairs separated by single spaces with no leading space. " XX" and its NUL fit in
    // four bytes.
    snprintf(byte, sizeof byte, i == 0 ? "%02X" : " %02X", bytes[i]);
    text += byte;
  }
  return text;
}

unsigned FrameSequence(const std::vector<uint8_t>& bytes) {
  // Big-endian 16-bit value at offsets 16 and 17, for example 0x01 0x02 gives 258. Frames shorter
  // than 18 bytes give 0.
  return bytes.size() < 18 ? 0u : (static_cast<unsigned>(bytes[16]) << 8) | bytes[17];
}

std::string DescribeFrame(const std::vector<uint8_t>& bytes) {
  // Frames under 36 bytes are only named by their length.
  if (bytes.size() < 36) return "short frame of " + std::to_string(bytes.size()) + " bytes";
  // Type byte at offset 18: 20 (0x14) is PRP and 23 (0x17) is HSR, the values the sender tests
  // expect. The source address is read from offset 6.
  const char* variant = bytes[18] == 20 ? "PRP" : bytes[18] == 23 ? "HSR" : "?";
  char text[128];
  snprintf(text, sizeof text, "%s seq=%-5u src=%s len=%zu", variant, FrameSequence(bytes), MacText(&bytes[6]).c_str(),
           bytes.size());
  return text;
}

}  // namespace testing_support
