// SPDX-License-Identifier: Apache-2.0
#include "beaconwatch/exporters/metrics_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

namespace beaconwatch {
namespace {

// A scrape is produced in pieces of about this size, as the client takes them.
constexpr size_t kPiece = 64 * 1024;
// Connections the kernel holds until they are accepted: enough that a
// scraper's is not dropped while a crowd of clients comes and goes.
constexpr int kBacklog = 1024;
// New connections taken per round of the loop: libmicrohttpd reads the
// requests of one round before the next can evict any of them.
constexpr unsigned kAcceptBatch = 16;
// When the process is out of descriptors, accepting pauses this long
// rather than the loop spinning on a listening socket it cannot serve.
constexpr int64_t kAcceptPauseMs = 100;
constexpr int64_t kTlsHintEveryMs = 60 * 1000;
// gzip at level 1 with an 8 KiB window: the exposition repeats itself
// within a few lines, and each scrape's compressor holds some 50 KiB.
constexpr int kGzipLevel = 1;
constexpr int kGzipWindowBits = 13 + 16;  // + 16: a gzip header and trailer
constexpr int kGzipMemLevel = 6;
constexpr const char kContentType[] = "text/plain; version=0.0.4; charset=utf-8";
constexpr const char kIndex[] =
    "<html>\n<head><title>BeaconWatch</title></head>\n<body>\n<h1>BeaconWatch</h1>\n"
    "<p><a href=\"/metrics\">Metrics</a></p>\n</body>\n</html>\n";

int64_t NowMs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// What a connection is doing.
enum class Phase {
  Silent,     // accepted, nothing received yet: still the server's own
  Reading,    // with libmicrohttpd, its request not yet whole
  Answering,  // a whole request, its answer under way
  Waiting,    // its answers given, waiting for the next request (keep-alive)
};

struct Client {
  int fd = -1;
  std::string address;  // the client's address, as bytes: the per-address limit's key
  sockaddr_storage peer{};
  socklen_t peerLength = 0;
  Phase phase = Phase::Silent;
  int64_t since = 0;       // Silent, Reading: accepted; Waiting: its last answer ended
  uint64_t turn = 0;       // the same, in the order of the events: the eviction's order
  bool dropped = false;    // shut down; libmicrohttpd has yet to close it
};

std::string AddressKey(const sockaddr_storage& peer) {
  if (peer.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr;
    return std::string(reinterpret_cast<const char*>(&in6), sizeof in6);
  }
  const auto& in = reinterpret_cast<const sockaddr_in&>(peer).sin_addr;
  return std::string(reinterpret_cast<const char*>(&in), sizeof in);
}

std::string AddressText(const sockaddr_storage& peer) {
  char text[INET6_ADDRSTRLEN] = "?";
  if (peer.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr, text, sizeof text);
  } else {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(peer).sin_addr, text, sizeof text);
  }
  return text;
}

// A scrape as the client takes it: plain, or gzipped as it is rendered.
struct Stream {
  explicit Stream(PairViews views, bool gzip) : scrape(std::move(views)), gzip(gzip) {}
  ~Stream() {
    if (zReady) deflateEnd(&z);
  }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // The next piece of text into `pending`; false at the end.
  bool Refill() {
    pending.clear();
    offset = 0;
    return scrape.Next(pending, kPiece) || !pending.empty();
  }

  MetricsScrape scrape;
  bool gzip;
  std::string pending;
  size_t offset = 0;
  bool ended = false;  // the scrape has given all its text
  z_stream z{};
  bool zReady = false;
  bool finished = false;  // the compressor has given all its output
};

ssize_t ReadPlain(Stream& stream, char* buffer, size_t max) {
  if (stream.offset == stream.pending.size() && !stream.Refill()) return MHD_CONTENT_READER_END_OF_STREAM;
  const size_t count = std::min(max, stream.pending.size() - stream.offset);
  memcpy(buffer, stream.pending.data() + stream.offset, count);
  stream.offset += count;
  return static_cast<ssize_t>(count);
}

ssize_t ReadGzip(Stream& stream, char* buffer, size_t max) {
  z_stream& z = stream.z;
  if (!stream.zReady) {
    if (deflateInit2(&z, kGzipLevel, Z_DEFLATED, kGzipWindowBits, kGzipMemLevel, Z_DEFAULT_STRATEGY) != Z_OK) {
      return MHD_CONTENT_READER_END_WITH_ERROR;
    }
    stream.zReady = true;
  }
  z.next_out = reinterpret_cast<Bytef*>(buffer);
  z.avail_out = static_cast<uInt>(std::min<size_t>(max, UINT_MAX));
  const uInt room = z.avail_out;
  while (z.avail_out > 0 && !stream.finished) {
    if (z.avail_in == 0 && !stream.ended) {
      stream.ended = !stream.Refill();
      z.next_in = reinterpret_cast<Bytef*>(stream.pending.data());
      z.avail_in = static_cast<uInt>(stream.pending.size());
    }
    const int result = deflate(&z, stream.ended ? Z_FINISH : Z_NO_FLUSH);
    if (result == Z_STREAM_END) {
      stream.finished = true;
    } else if (result != Z_OK && result != Z_BUF_ERROR) {
      return MHD_CONTENT_READER_END_WITH_ERROR;
    }
  }
  const uInt produced = room - z.avail_out;
  if (produced == 0) return MHD_CONTENT_READER_END_OF_STREAM;
  return static_cast<ssize_t>(produced);
}

ssize_t ReadStream(void* cls, uint64_t, char* buffer, size_t max) {
  auto* stream = static_cast<Stream*>(cls);
  return stream->gzip ? ReadGzip(*stream, buffer, max) : ReadPlain(*stream, buffer, max);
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

// The path of a request target: an absolute form ("http://host:port/path")
// names the same resource as its path.
std::string_view TargetPath(std::string_view target) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() >= scheme.size() && strncasecmp(target.data(), scheme.data(), scheme.size()) == 0) {
      const size_t slash = target.find('/', scheme.size());
      return slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
  }
  return target;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool SameToken(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// A coding's q-value: 1 unless its parameters say otherwise.
double QValue(std::string_view parameters) {
  while (!parameters.empty()) {
    const size_t semicolon = parameters.find(';');
    const std::string_view parameter = Trim(parameters.substr(0, semicolon));
    parameters = semicolon == std::string_view::npos ? std::string_view() : parameters.substr(semicolon + 1);
    if (parameter.size() >= 2 && (parameter[0] == 'q' || parameter[0] == 'Q') && parameter[1] == '=') {
      const std::string value(Trim(parameter.substr(2)));
      char* end = nullptr;
      const double q = strtod(value.c_str(), &end);
      return end == value.c_str() || *end != '\0' ? 0 : q;
    }
  }
  return 1;
}

}  // namespace

bool AcceptsGzip(std::string_view acceptEncoding) {
  double gzip = -1, any = -1;  // -1: not named
  while (!acceptEncoding.empty()) {
    const size_t comma = acceptEncoding.find(',');
    const std::string_view item = acceptEncoding.substr(0, comma);
    acceptEncoding = comma == std::string_view::npos ? std::string_view() : acceptEncoding.substr(comma + 1);
    const size_t semicolon = item.find(';');
    const std::string_view coding = Trim(item.substr(0, semicolon));
    const double q = semicolon == std::string_view::npos ? 1 : QValue(item.substr(semicolon + 1));
    if (SameToken(coding, "gzip") || SameToken(coding, "x-gzip")) gzip = std::max(gzip, q);
    if (coding == "*") any = std::max(any, q);
  }
  return gzip >= 0 ? gzip > 0 : any > 0;
}

struct MetricsServer::State {
  ~State();

  void Accept(int64_t now);
  bool MakeRoom(const std::string& address);
  Client* Victim(const std::string* address);
  void FirstByte(Client& client, int64_t now);
  void Drop(Client& client);
  void Forget(int fd);
  void Expire(int64_t now);
  int64_t Deadline(const Client& client) const;
  void TlsHint(const Client& client, int64_t now);

  static void OnConnection(void* cls, MHD_Connection* connection, void** context,
                           MHD_ConnectionNotificationCode code);
  static void OnCompleted(void* cls, MHD_Connection* connection, void** request, MHD_RequestTerminationCode code);
  static MHD_Result OnRequest(void* cls, MHD_Connection* connection, const char* url, const char* method,
                              const char* version, const char* upload, size_t* uploadSize, void** request);

  MHD_Daemon* daemon = nullptr;
  int listenFd = -1;
  int epollFd = -1;  // the listening socket, silent connections and libmicrohttpd's epoll
  int daemonFd = -1;
  ListenAddress address;
  PairViews views;
  MetricsServerLimits limits;
  MetricsServerNotes notes;
  std::map<int, std::unique_ptr<Client>> clients;  // by descriptor
  uint64_t turns = 0;
  int64_t acceptPausedUntil = 0;                    // 0: accepting
  int64_t lastTlsHint = 0;
  bool tlsHinted = false;
  unsigned tlsSinceHint = 0;
};

MetricsServer::State::~State() {
  if (daemon != nullptr) MHD_stop_daemon(daemon);  // closes the connections it holds
  for (auto& [fd, client] : clients) {
    if (client->phase == Phase::Silent) close(fd);
  }
  if (listenFd >= 0) close(listenFd);
  if (epollFd >= 0) close(epollFd);
}

// The connection a newcomer takes the place of (from `from` only, unless
// null): the oldest that has not sent a whole request, else the one that
// has waited longest for its next; never one busy with an answer.
Client* MetricsServer::State::Victim(const std::string* from) {
  Client* unfinished = nullptr;
  Client* waiting = nullptr;
  for (auto& [fd, client] : clients) {
    if (client->dropped || (from != nullptr && client->address != *from)) continue;
    if (client->phase == Phase::Answering) continue;
    Client*& oldest = client->phase == Phase::Waiting ? waiting : unfinished;
    if (oldest == nullptr || client->turn < oldest->turn) oldest = client.get();
  }
  return unfinished != nullptr ? unfinished : waiting;
}

bool MetricsServer::State::MakeRoom(const std::string& from) {
  size_t all = 0, mine = 0;
  for (const auto& [fd, client] : clients) {
    if (client->dropped) continue;
    ++all;
    if (client->address == from) ++mine;
  }
  if (mine >= limits.perAddress) {
    Client* victim = Victim(&from);
    if (victim == nullptr) return false;
    Drop(*victim);
    --all;
  }
  if (all >= limits.connections) {
    Client* victim = Victim(nullptr);
    if (victim == nullptr) return false;
    Drop(*victim);
  }
  return true;
}

void MetricsServer::State::Accept(int64_t now) {
  for (unsigned i = 0; i < kAcceptBatch; ++i) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    const int fd = accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        epoll_ctl(epollFd, EPOLL_CTL_DEL, listenFd, nullptr);
        acceptPausedUntil = now + kAcceptPauseMs;
      }
      return;
    }
    const std::string key = AddressKey(peer);
    if (!MakeRoom(key)) {
      close(fd);
      continue;
    }
    auto client = std::make_unique<Client>();
    client->fd = fd;
    client->address = key;
    client->peer = peer;
    client->peerLength = length;
    client->since = now;
    client->turn = ++turns;
    Client& added = *client;
    clients[fd] = std::move(client);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &event);
    FirstByte(added, now);  // often the request is there already
  }
}

// A silent connection's first byte: a TLS handshake is closed with a hint,
// anything else is libmicrohttpd's to read.
void MetricsServer::State::FirstByte(Client& client, int64_t now) {
  const int fd = client.fd;
  unsigned char first = 0;
  const ssize_t n = recv(fd, &first, 1, MSG_PEEK);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (n == 1 && first == 0x16) TlsHint(client, now);
  if (n != 1 || first == 0x16) {
    Drop(client);
    return;
  }
  epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, nullptr);
  client.phase = Phase::Reading;
  if (MHD_add_connection(daemon, fd, reinterpret_cast<sockaddr*>(&client.peer), client.peerLength) != MHD_YES) {
    Forget(fd);  // libmicrohttpd closed it
  }
}

void MetricsServer::State::Forget(int fd) { clients.erase(fd); }

void MetricsServer::State::Drop(Client& client) {
  if (client.phase == Phase::Silent) {
    const int fd = client.fd;
    epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, nullptr);
    close(fd);
    Forget(fd);
    return;
  }
  // libmicrohttpd's: it sees the end and closes the connection.
  shutdown(client.fd, SHUT_RDWR);
  client.dropped = true;
}

int64_t MetricsServer::State::Deadline(const Client& client) const {
  switch (client.phase) {
    case Phase::Silent:
    case Phase::Reading:
      return client.since + static_cast<int64_t>(limits.requestSeconds) * 1000;
    case Phase::Waiting:
      return client.since + static_cast<int64_t>(limits.keepAliveSeconds) * 1000;
    case Phase::Answering:
      break;  // libmicrohttpd's timeout: an answer that makes no progress
  }
  return INT64_MAX;
}

void MetricsServer::State::Expire(int64_t now) {
  std::vector<Client*> due;
  for (auto& [fd, client] : clients) {
    if (!client->dropped && Deadline(*client) <= now) due.push_back(client.get());
  }
  for (Client* client : due) Drop(*client);
  if (acceptPausedUntil != 0 && now >= acceptPausedUntil) {
    acceptPausedUntil = 0;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = listenFd;
    epoll_ctl(epollFd, EPOLL_CTL_ADD, listenFd, &event);
  }
}

void MetricsServer::State::TlsHint(const Client& client, int64_t now) {
  if (tlsHinted && now - lastTlsHint < kTlsHintEveryMs) {
    ++tlsSinceHint;
    return;
  }
  if (notes) {
    // One format, so that the text stays whole in the binary.
    char more[64] = "";
    if (tlsSinceHint > 0) {
      snprintf(more, sizeof more, "; %u more since the last such note", tlsSinceHint);
    }
    char note[512];
    snprintf(note, sizeof note,
             "metrics %s speaks plain HTTP; is the scraper configured with scheme https? (a TLS handshake from %s "
             "closed%s)",
             ListenAddressText(address).c_str(), AddressText(client.peer).c_str(), more);
    notes(note);
  }
  tlsHinted = true;
  lastTlsHint = now;
  tlsSinceHint = 0;
}

void MetricsServer::State::OnConnection(void* cls, MHD_Connection* connection, void** context,
                                        MHD_ConnectionNotificationCode code) {
  auto* state = static_cast<State*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    // Found by its descriptor: libmicrohttpd may take a connection in at
    // once or at its next run.
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    const auto client = info != nullptr ? state->clients.find(info->connect_fd) : state->clients.end();
    *context = client != state->clients.end() ? client->second.get() : nullptr;
  } else if (code == MHD_CONNECTION_NOTIFY_CLOSED && *context != nullptr) {
    state->Forget(static_cast<Client*>(*context)->fd);
    *context = nullptr;
  }
}

namespace {

Client* ClientOf(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  return info != nullptr ? static_cast<Client*>(info->socket_context) : nullptr;
}

}  // namespace

void MetricsServer::State::OnCompleted(void* cls, MHD_Connection* connection, void**, MHD_RequestTerminationCode) {
  auto* state = static_cast<State*>(cls);
  Client* client = ClientOf(connection);
  if (client == nullptr) return;
  client->phase = Phase::Waiting;
  client->since = NowMs();
  client->turn = ++state->turns;
  // The server's own deadline ends the wait; libmicrohttpd's, reset by
  // every byte, comes after it.
  MHD_set_connection_option(connection, MHD_CONNECTION_OPTION_TIMEOUT,
                            state->limits.keepAliveSeconds + state->limits.requestSeconds);
}

MHD_Result MetricsServer::State::OnRequest(void* cls, MHD_Connection* connection, const char* url,
                                           const char* method, const char*, const char*, size_t* uploadSize,
                                           void** request) {
  auto* state = static_cast<State*>(cls);
  if (strcmp(method, MHD_HTTP_METHOD_GET) != 0 && strcmp(method, MHD_HTTP_METHOD_HEAD) != 0) {
    *uploadSize = 0;  // a body, if any, is not read: the connection closes after the answer
    return Answer(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "Only GET and HEAD.\n");
  }
  // The headers are in. Answering now would make libmicrohttpd close the
  // connection after the answer (a body might follow); the answer waits
  // for the request's end, and the connection stays for the next.
  static int headersIn;
  if (*request == nullptr) {
    *request = &headersIn;
    return MHD_YES;
  }
  if (*uploadSize != 0) {
    *uploadSize = 0;  // a body: not read
    return MHD_YES;
  }
  if (Client* client = ClientOf(connection); client != nullptr) {
    client->phase = Phase::Answering;
    MHD_set_connection_option(connection, MHD_CONNECTION_OPTION_TIMEOUT, state->limits.idleSeconds);
  }
  const std::string_view path = TargetPath(url);
  if (path == "/") return Answer(connection, MHD_HTTP_OK, kIndex);
  if (path != "/metrics") return Answer(connection, MHD_HTTP_NOT_FOUND, "Not found; try /metrics.\n");
  const char* acceptEncoding =
      MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_ACCEPT_ENCODING);
  const bool gzip = acceptEncoding != nullptr && AcceptsGzip(acceptEncoding);
  auto* stream = new Stream(state->views, gzip);
  MHD_Response* response =
      MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, kPiece, ReadStream, stream, FreeStream);
  if (response == nullptr) {
    delete stream;
    return MHD_NO;
  }
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, kContentType);
  MHD_add_response_header(response, MHD_HTTP_HEADER_VARY, MHD_HTTP_HEADER_ACCEPT_ENCODING);
  if (gzip) MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_ENCODING, "gzip");
  // libmicrohttpd ends a chunked answer to HEAD with the last chunk all
  // the same, a body the client does not expect: the connection ends with
  // the answer, so that the stray bytes cannot be taken for the next one.
  if (strcmp(method, MHD_HTTP_METHOD_HEAD) == 0) MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
  const MHD_Result result = MHD_queue_response(connection, MHD_HTTP_OK, response);
  MHD_destroy_response(response);
  return result;
}

namespace {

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

MetricsServer::MetricsServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

std::unique_ptr<MetricsServer> MetricsServer::Start(const ListenAddress& address, PairViews views, std::string& error,
                                                    MetricsServerLimits limits, MetricsServerNotes notes) {
  auto state = std::make_unique<State>();
  State& s = *state;
  s.address = address;
  s.views = std::move(views);
  s.limits = limits;
  s.notes = std::move(notes);
  s.listenFd = Listen(address, error);
  if (s.listenFd < 0) return nullptr;
  const std::string cannot = "cannot serve metrics on " + ListenAddressText(address) + ": ";
  // No thread and no listening socket of its own: the server hands it the
  // connections, and the caller's loop runs it (external polling through
  // its epoll descriptor). Its limits lie above the server's: a connection
  // evicted stays with it until it has seen the end.
  s.daemon = MHD_start_daemon(
      MHD_USE_EPOLL | MHD_USE_NO_LISTEN_SOCKET | (address.ipv6 ? MHD_USE_IPv6 : 0), 0, nullptr, nullptr,
      &State::OnRequest, &s, MHD_OPTION_NOTIFY_CONNECTION, &State::OnConnection, &s, MHD_OPTION_NOTIFY_COMPLETED,
      &State::OnCompleted, &s, MHD_OPTION_CONNECTION_LIMIT, 2 * limits.connections + kAcceptBatch,
      MHD_OPTION_CONNECTION_TIMEOUT, limits.idleSeconds, MHD_OPTION_CONNECTION_MEMORY_LIMIT,
      static_cast<size_t>(32 * 1024), MHD_OPTION_END);
  if (s.daemon == nullptr) {
    error = cannot + "the HTTP library would not start";
    return nullptr;
  }
  const MHD_DaemonInfo* info = MHD_get_daemon_info(s.daemon, MHD_DAEMON_INFO_EPOLL_FD);
  s.daemonFd = info != nullptr ? info->epoll_fd : -1;
  s.epollFd = epoll_create1(EPOLL_CLOEXEC);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = s.daemonFd;
  if (s.daemonFd < 0 || s.epollFd < 0 || epoll_ctl(s.epollFd, EPOLL_CTL_ADD, s.daemonFd, &event) != 0) {
    error = cannot + "no descriptor to wait on";
    return nullptr;
  }
  event.data.fd = s.listenFd;
  if (epoll_ctl(s.epollFd, EPOLL_CTL_ADD, s.listenFd, &event) != 0) {
    error = cannot + strerror(errno);
    return nullptr;
  }
  return std::unique_ptr<MetricsServer>(new MetricsServer(std::move(state)));
}

MetricsServer::~MetricsServer() = default;

int MetricsServer::Fd() const { return state_->epollFd; }

const ListenAddress& MetricsServer::address() const { return state_->address; }

int MetricsServer::TimeoutMs() const {
  const State& s = *state_;
  int64_t due = -1;
  MHD_UNSIGNED_LONG_LONG timeout = 0;
  if (MHD_get_timeout(s.daemon, &timeout) == MHD_YES) {
    due = static_cast<int64_t>(std::min<MHD_UNSIGNED_LONG_LONG>(timeout, INT_MAX));
  }
  const int64_t now = NowMs();
  int64_t next = s.acceptPausedUntil != 0 ? s.acceptPausedUntil : INT64_MAX;
  for (const auto& [fd, client] : s.clients) {
    if (!client->dropped) next = std::min(next, s.Deadline(*client));
  }
  if (next != INT64_MAX) {
    const int64_t wait = std::max<int64_t>(0, next - now);
    due = due < 0 ? wait : std::min(due, wait);
  }
  return static_cast<int>(std::min<int64_t>(due, INT_MAX));
}

void MetricsServer::Run() {
  State& s = *state_;
  const int64_t now = NowMs();
  epoll_event events[64];
  const int n = epoll_wait(s.epollFd, events, 64, 0);
  bool accept = false;
  for (int i = 0; i < n; ++i) {
    const int fd = events[i].data.fd;
    if (fd == s.listenFd) {
      accept = true;
    } else if (fd != s.daemonFd) {
      const auto client = s.clients.find(fd);
      if (client != s.clients.end() && client->second->phase == Phase::Silent) s.FirstByte(*client->second, now);
    }
  }
  if (accept) s.Accept(now);
  s.Expire(now);
  MHD_run(s.daemon);
}

}  // namespace beaconwatch
