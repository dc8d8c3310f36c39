// SPDX-License-Identifier: Apache-2.0
#include "beaconwatch/exporters/metrics_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace beaconwatch {
namespace {

// A scrape is produced in pieces of about this size, as the client takes them.
constexpr size_t kPiece = 64 * 1024;
constexpr int kBacklog = 128;
constexpr const char kContentType[] = "text/plain; version=0.0.4; charset=utf-8";
constexpr const char kIndex[] =
    "<html><head><title>BeaconWatch</title></head><body><a href=\"/metrics\">Metrics</a></body></html>\n";

struct Stream {
  MetricsScrape scrape;
  std::string pending;
  size_t offset = 0;
};

ssize_t ReadStream(void* cls, uint64_t, char* buffer, size_t max) {
  auto* stream = static_cast<Stream*>(cls);
  if (stream->offset == stream->pending.size()) {
    stream->pending.clear();
    stream->offset = 0;
    if (!stream->scrape.Next(stream->pending, kPiece) && stream->pending.empty()) {
      return MHD_CONTENT_READER_END_OF_STREAM;
    }
  }
  const size_t count = std::min(max, stream->pending.size() - stream->offset);
  memcpy(buffer, stream->pending.data() + stream->offset, count);
  stream->offset += count;
  return static_cast<ssize_t>(count);
}

void FreeStream(void* cls) { delete static_cast<Stream*>(cls); }

MHD_Result Answer(MHD_Connection* connection, unsigned status, const char* text) {
  MHD_Response* response =
      MHD_create_response_from_buffer(strlen(text), const_cast<char*>(text), MHD_RESPMEM_PERSISTENT);
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE,
                          text[0] == '<' ? "text/html; charset=utf-8" : "text/plain; charset=utf-8");
  if (status == MHD_HTTP_METHOD_NOT_ALLOWED) MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
  const MHD_Result result = MHD_queue_response(connection, status, response);
  MHD_destroy_response(response);
  return result;
}

MHD_Result OnRequest(void* cls, MHD_Connection* connection, const char* url, const char* method, const char*,
                     const char*, size_t* uploadSize, void**) {
  const auto* views = static_cast<const PairViews*>(cls);
  if (strcmp(method, MHD_HTTP_METHOD_GET) != 0 && strcmp(method, MHD_HTTP_METHOD_HEAD) != 0) {
    *uploadSize = 0;  // a body, if any, is not read
    return Answer(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "Only GET and HEAD.\n");
  }
  if (strcmp(url, "/") == 0) return Answer(connection, MHD_HTTP_OK, kIndex);
  if (strcmp(url, "/metrics") != 0) return Answer(connection, MHD_HTTP_NOT_FOUND, "Not found; try /metrics.\n");
  auto* stream = new Stream{MetricsScrape(*views), {}, 0};
  MHD_Response* response =
      MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, kPiece, ReadStream, stream, FreeStream);
  if (response == nullptr) {
    delete stream;
    return MHD_NO;
  }
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, kContentType);
  const MHD_Result result = MHD_queue_response(connection, MHD_HTTP_OK, response);
  MHD_destroy_response(response);
  return result;
}

// The listening socket, made here so that a failure says its cause.
int Listen(const ListenAddress& address, std::string& error) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (address.ipv6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(address.port);
    inet_pton(AF_INET6, address.host.c_str(), &in6->sin6_addr);
    length = sizeof *in6;
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(address.port);
    inet_pton(AF_INET, address.host.c_str(), &in->sin_addr);
    length = sizeof *in;
  }
  const int fd = socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = "cannot listen on " + ListenAddressText(address) + ": " + strerror(errno);
    if (errno == EAFNOSUPPORT) error += " (a service's RestrictAddressFamilies= must allow AF_INET/AF_INET6)";
    return -1;
  }
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || listen(fd, kBacklog) != 0) {
    error = "cannot listen on " + ListenAddressText(address) + ": " + strerror(errno);
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::unique_ptr<MetricsServer> MetricsServer::Start(const ListenAddress& address, PairViews views, std::string& error,
                                                    MetricsServerLimits limits) {
  std::unique_ptr<MetricsServer> server(new MetricsServer);
  server->address_ = address;
  server->views_ = std::move(views);
  server->listenFd_ = Listen(address, error);
  if (server->listenFd_ < 0) return nullptr;
  // No thread: the caller's loop runs it (external polling through the
  // epoll descriptor).
  server->daemon_ = MHD_start_daemon(
      MHD_USE_EPOLL | (address.ipv6 ? MHD_USE_IPv6 : 0), 0, nullptr, nullptr, OnRequest,
      &server->views_, MHD_OPTION_LISTEN_SOCKET, server->listenFd_, MHD_OPTION_CONNECTION_LIMIT, limits.connections,
      MHD_OPTION_PER_IP_CONNECTION_LIMIT, limits.perAddress, MHD_OPTION_CONNECTION_TIMEOUT, limits.idleSeconds,
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<size_t>(32 * 1024), MHD_OPTION_END);
  if (server->daemon_ == nullptr) {
    error = "cannot serve metrics on " + ListenAddressText(address) + ": the HTTP library would not start";
    return nullptr;  // the destructor closes the socket
  }
  server->listenFd_ = -1;  // the daemon's now: it closes it when it stops
  const MHD_DaemonInfo* info = MHD_get_daemon_info(server->daemon_, MHD_DAEMON_INFO_EPOLL_FD);
  server->fd_ = info != nullptr ? info->epoll_fd : -1;
  if (server->fd_ < 0) {
    error = "cannot serve metrics on " + ListenAddressText(address) + ": no descriptor to wait on";
    return nullptr;
  }
  return server;
}

MetricsServer::~MetricsServer() {
  if (daemon_ != nullptr) MHD_stop_daemon(daemon_);
  if (listenFd_ >= 0) close(listenFd_);
}

int MetricsServer::Fd() const { return fd_; }

int MetricsServer::TimeoutMs() const {
  MHD_UNSIGNED_LONG_LONG timeout = 0;
  if (MHD_get_timeout(daemon_, &timeout) != MHD_YES) return -1;
  return timeout > static_cast<MHD_UNSIGNED_LONG_LONG>(INT_MAX) ? INT_MAX : static_cast<int>(timeout);
}

void MetricsServer::Run() { MHD_run(daemon_); }

}  // namespace beaconwatch
