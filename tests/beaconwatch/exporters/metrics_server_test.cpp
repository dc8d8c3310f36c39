// SPDX-License-Identifier: Apache-2.0
// The metrics endpoint over real sockets, in a network namespace of the
// test: the server runs in a thread of the test with the limits each case
// needs (long timeouts where a case must show that something happens
// before any timeout could), and the clients speak HTTP byte by byte.
#include "beaconwatch/exporters/metrics_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "tests/beaconwatch/table_frames.h"
#include "tests/support/eventually.h"
#include "tests/support/testbed.h"

namespace {

using beaconwatch::MetricsServer;
using beaconwatch::MetricsServerLimits;
using testing_support::Eventually;
using testing_support::kHangLimit;

constexpr uint16_t kPort = 19663;
constexpr unsigned kLong = 3600;  // seconds: a timeout no case waits for

const int kHangMs = static_cast<int>(kHangLimit.count());

std::string Gunzip(const std::string& data) {
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return "(inflateInit2 failed)";
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buffer[65536];
  int result = Z_OK;
  while (result == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    result = inflate(&z, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - z.avail_out);
  }
  inflateEnd(&z);
  return result == Z_STREAM_END && z.avail_in == 0 ? out : "(not a whole gzip stream)";
}

struct Response {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  bool whole = false;
};

// One client connection, from a loopback address of its own choosing.
class Client {
 public:
  explicit Client(const char* from = "127.0.0.1") {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from, &local.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kPort);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ADD_FAILURE() << "connect from " << from << ": " << strerror(errno);
    }
  }
  ~Client() { close(fd_); }
  int fd() const { return fd_; }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void Send(const std::string& text) {
    ASSERT_EQ(send(fd_, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
  }

  // True once the server has closed the connection (after whatever it sent).
  bool ClosedByServer() {
    for (;;) {
      pollfd wait{fd_, POLLIN, 0};
      if (poll(&wait, 1, kHangMs) != 1) return false;
      char buffer[4096];
      const ssize_t n = read(fd_, buffer, sizeof buffer);
      if (n <= 0) return true;
    }
  }
  // True while the server has neither closed the connection nor sent anything.
  bool Quiet() {
    pollfd wait{fd_, POLLIN, 0};
    return poll(&wait, 1, 0) == 0;
  }

  // The next response; `head`: it has no body.
  Response Read(bool head = false) {
    Response response;
    size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return response;
    }
    const std::string header = buffer_.substr(0, end + 2);
    buffer_.erase(0, end + 4);
    if (header.rfind("HTTP/1.1 ", 0) != 0) {
      ADD_FAILURE() << "not a response: " << header.substr(0, 80);
      return response;
    }
    response.status = std::atoi(header.substr(9, 3).c_str());
    for (size_t at = header.find("\r\n") + 2; at < header.size();) {
      const size_t line = header.find("\r\n", at);
      const std::string field = header.substr(at, line - at);
      const size_t colon = field.find(':');
      std::string name = field.substr(0, colon);
      for (char& c : name) c = static_cast<char>(tolower(c));
      response.headers[name] = field.substr(field.find_first_not_of(' ', colon + 1));
      at = line + 2;
    }
    if (head) {
      response.whole = true;
    } else if (response.headers["transfer-encoding"] == "chunked") {
      for (;;) {
        size_t line;
        while ((line = buffer_.find("\r\n")) == std::string::npos) {
          if (!Fill()) return response;
        }
        const size_t size = std::strtoul(buffer_.c_str(), nullptr, 16);
        while (buffer_.size() < line + 2 + size + 2) {
          if (!Fill()) return response;
        }
        response.body += buffer_.substr(line + 2, size);
        buffer_.erase(0, line + 2 + size + 2);
        if (size == 0) break;
      }
      response.whole = true;
    } else if (response.headers.count("content-length") != 0) {
      const size_t size = std::stoul(response.headers["content-length"]);
      while (buffer_.size() < size) {
        if (!Fill()) return response;
      }
      response.body = buffer_.substr(0, size);
      buffer_.erase(0, size);
      response.whole = true;
    }
    return response;
  }

 private:
  bool Fill() {
    pollfd wait{fd_, POLLIN, 0};
    if (poll(&wait, 1, kHangMs) != 1) return false;
    char buffer[65536];
    const ssize_t n = read(fd_, buffer, sizeof buffer);
    if (n <= 0) return false;
    buffer_.append(buffer, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string buffer_;
};

std::string Get(const std::string& target, const std::string& headers = "", const char* method = "GET") {
  return std::string(method) + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n";
}

// A table of 200 nodes on two LANs (an exposition of some 500 KB, many
// pieces), the endpoint in a namespace of the test, run by a thread.
class MetricsServerTest : public testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testing_support::TestBed::Unavailable()) GTEST_SKIP() << *why;
    bed = std::make_unique<testing_support::TestBed>();
    inside = std::make_unique<testing_support::InNamespace>(bed->peer());
    const uint8_t a = table.AddInterface("eth1");
    const uint8_t b = table.AddInterface("eth2");
    std::vector<beaconwatch::Event> events;
    const beaconwatch::Micros t0 = 1'700'000'000 * beaconwatch::kSecond;
    for (uint8_t node = 1; node <= 200; ++node) {
      for (uint16_t s = 1; s <= 3; ++s) {
        table.Heard(table_frames::Frame(node, s, 'A'), a, t0 + s * beaconwatch::kSecond, events);
        table.Heard(table_frames::Frame(node, s, 'B'), b, t0 + s * beaconwatch::kSecond, events);
      }
    }
  }
  void TearDown() override {
    running = false;
    if (loop.joinable()) loop.join();
    server.reset();
    inside.reset();
  }

  beaconwatch::PairViews Views() {
    return [this] {
      return std::vector<beaconwatch::PairView>{{"plant", &table, {{"eth1", true, "", 0, 0}, {"eth2", true, "", 0, 0}}}};
    };
  }
  std::string Exposition() { return beaconwatch::MetricsText(Views()); }

  void Start(MetricsServerLimits limits = {}) {
    std::string error;
    server = MetricsServer::Start({"127.0.0.1", kPort, false}, Views(), error, limits, [this](const std::string& note) {
      std::lock_guard<std::mutex> lock(notesMutex);
      notes.push_back(note);
    });
    ASSERT_TRUE(server) << error;
    loop = std::thread([this] {
      while (running) {
        pollfd wait{server->Fd(), POLLIN, 0};
        const int due = server->TimeoutMs();
        poll(&wait, 1, due < 0 || due > 20 ? 20 : due);
        server->Run();
      }
    });
  }
  std::vector<std::string> Notes() {
    std::lock_guard<std::mutex> lock(notesMutex);
    return notes;
  }

  std::unique_ptr<testing_support::TestBed> bed;
  std::unique_ptr<testing_support::InNamespace> inside;
  beaconwatch::NodeTable table;
  std::unique_ptr<MetricsServer> server;
  std::thread loop;
  std::atomic<bool> running{true};
  std::mutex notesMutex;
  std::vector<std::string> notes;
};

// Each kind of request twice on one connection: the answer, and the
// connection kept for the next request.
TEST_F(MetricsServerTest, RequestsAreAnsweredAndTheConnectionKept) {
  Start();
  const std::string exposition = Exposition();
  ASSERT_GT(exposition.size(), 200'000u);
  const struct {
    const char* what;
    std::string request;
    int status;
    std::string encoding;  // Content-Encoding, "" for none
    std::string body;      // after decoding; "" for none
    bool head = false;
  } cases[] = {
      {"plain", Get("/metrics"), 200, "", exposition},
      {"gzip", Get("/metrics", "Accept-Encoding: gzip\r\n"), 200, "gzip", exposition},
      {"gzip among others", Get("/metrics", "Accept-Encoding: br;q=1.0, gzip;q=0.5, deflate\r\n"), 200, "gzip",
       exposition},
      {"any coding", Get("/metrics", "Accept-Encoding: *\r\n"), 200, "gzip", exposition},
      {"gzip refused", Get("/metrics", "Accept-Encoding: gzip;q=0, identity\r\n"), 200, "", exposition},
      {"gzip refused, any other taken", Get("/metrics", "Accept-Encoding: gzip;q=0.000, *\r\n"), 200, "",
       exposition},
      {"no coding known", Get("/metrics", "Accept-Encoding: br, zstd\r\n"), 200, "", exposition},
      {"absolute form", Get("http://127.0.0.1:19663/metrics"), 200, "", exposition},
      {"absolute form, gzip", Get("HTTP://localhost/metrics", "Accept-Encoding: gzip\r\n"), 200, "gzip", exposition},
      {"HEAD", Get("/metrics", "", "HEAD"), 200, "", "", true},
      {"not found", Get("/metric"), 404, "", "Not found; try /metrics.\n"},
  };
  Client client;
  for (const auto& c : cases) {
    // An answer to HEAD ends its connection (libmicrohttpd ends it with a
    // last chunk all the same): asked once on a connection of its own.
    Client own;
    Client& on = c.head ? own : client;
    for (int round = 0; round < (c.head ? 1 : 2); ++round) {
      SCOPED_TRACE(std::string(c.what) + (round == 0 ? "" : ", again on the same connection"));
      on.Send(c.request);
      Response response = on.Read(c.head);
      ASSERT_TRUE(response.whole);
      EXPECT_EQ(response.status, c.status);
      EXPECT_EQ(response.headers["content-encoding"], c.encoding);
      if (c.status == 200) {
        EXPECT_EQ(response.headers["content-type"], "text/plain; version=0.0.4; charset=utf-8");
        EXPECT_EQ(response.headers["vary"], "Accept-Encoding");
      }
      EXPECT_EQ(response.headers.count("connection"), c.head ? 1u : 0u) << response.headers["connection"];
      const std::string body = c.encoding == "gzip" ? Gunzip(response.body) : response.body;
      EXPECT_TRUE(body == c.body) << body.size() << " bytes, not the " << c.body.size() << " expected";
    }
    if (c.head) {
      EXPECT_TRUE(own.ClosedByServer());
    }
  }
  // The landing page names the program and links the metrics.
  client.Send(Get("/"));
  Response index = client.Read();
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.headers["content-type"], "text/html; charset=utf-8");
  EXPECT_NE(index.body.find("<h1>BeaconWatch</h1>"), std::string::npos) << index.body;
  EXPECT_NE(index.body.find("<a href=\"/metrics\">"), std::string::npos) << index.body;
  // Another method: refused, its body unread, the connection closed after.
  client.Send(Get("/metrics", "Content-Length: 5\r\n", "POST") + "hello");
  Response post = client.Read();
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.headers["allow"], "GET, HEAD");
  EXPECT_TRUE(client.ClosedByServer());
}

// A TLS ClientHello on a plain endpoint: closed as soon as it comes (the
// timeouts are an hour), with one hint in the log for several handshakes.
TEST_F(MetricsServerTest, ATlsHandshakeIsClosedAtOnceWithAHint) {
  MetricsServerLimits limits;
  limits.requestSeconds = limits.idleSeconds = limits.keepAliveSeconds = kLong;
  Start(limits);
  const std::string hello("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
  for (int i = 0; i < 3; ++i) {
    Client tls("127.0.0.2");
    tls.Send(hello);
    EXPECT_TRUE(tls.ClosedByServer()) << i;
  }
  const auto said = Notes();
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0],
            "metrics 127.0.0.1:19663 speaks plain HTTP; is the scraper configured with scheme https? (a TLS "
            "handshake from 127.0.0.2 closed)");
  // Plain HTTP is still served.
  Client plain;
  plain.Send(Get("/metrics"));
  EXPECT_EQ(plain.Read().status, 200);
}

// A request that trickles in is closed once its time is up, however
// steadily its bytes come; one sent whole on another connection meanwhile
// is answered.
TEST_F(MetricsServerTest, ARequestMustArriveWholeInTime) {
  MetricsServerLimits limits;
  limits.requestSeconds = 1;
  limits.idleSeconds = limits.keepAliveSeconds = kLong;
  Start(limits);
  Client trickling;
  trickling.Send("GET /metrics HTTP/1.1\r\nX-Slow: ");
  bool closed = false;
  for (auto give_up = std::chrono::steady_clock::now() + kHangLimit;
       !closed && std::chrono::steady_clock::now() < give_up;) {
    if (send(trickling.fd(), "a", 1, MSG_NOSIGNAL) != 1) break;  // closed: the write failed
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    pollfd wait{trickling.fd(), POLLIN, 0};
    closed = poll(&wait, 1, 0) == 1;
  }
  EXPECT_TRUE(trickling.ClosedByServer());
  Client whole;
  whole.Send(Get("/metrics"));
  EXPECT_EQ(whole.Read().status, 200);
}

// The slots full (all told, or from one address): a newcomer with a whole
// request takes the slot of the oldest connection that has not sent one;
// a connection waiting between its requests gives up its slot only when
// no such one is left. The timeouts are an hour: nothing here times out.
TEST_F(MetricsServerTest, ANewcomerTakesTheSlotOfTheOldestUnfinishedConnection) {
  const struct {
    const char* what;
    unsigned connections, perAddress;
    std::vector<const char*> holders;  // from these addresses, in turn
    std::string holding;               // what each holder sends: a partial request or nothing
    const char* newcomer;
    size_t evicted;                    // the holder that makes room (by its place)
  } cases[] = {
      {"all told, silent holders", 4, 4, {"127.0.0.2", "127.0.0.3", "127.0.0.2", "127.0.0.3"}, "", "127.0.0.1", 0},
      {"all told, partial requests", 4, 4, {"127.0.0.2", "127.0.0.3", "127.0.0.2", "127.0.0.3"}, "GET /metr",
       "127.0.0.1", 0},
      {"one address, partial requests", 8, 2, {"127.0.0.3", "127.0.0.2", "127.0.0.2"}, "GET /metrics HTTP/1.1\r\n",
       "127.0.0.2", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MetricsServerLimits limits;
    limits.connections = c.connections;
    limits.perAddress = c.perAddress;
    limits.requestSeconds = limits.idleSeconds = limits.keepAliveSeconds = kLong;
    Start(limits);
    std::vector<std::unique_ptr<Client>> holders;
    for (const char* from : c.holders) {
      holders.push_back(std::make_unique<Client>(from));
      if (!c.holding.empty()) holders.back()->Send(c.holding);
    }
    // The holders' connections are accepted before the newcomer's (the
    // kernel queues them in order).
    Client newcomer(c.newcomer);
    newcomer.Send(Get("/metrics"));
    const Response response = newcomer.Read();
    EXPECT_EQ(response.status, 200);
    EXPECT_TRUE(response.whole);
    for (size_t i = 0; i < holders.size(); ++i) {
      if (i == c.evicted) {
        EXPECT_TRUE(holders[i]->ClosedByServer()) << i;
      } else {
        EXPECT_TRUE(holders[i]->Quiet()) << i;
      }
    }
    running = false;
    loop.join();
    server.reset();
    running = true;
  }
}

// Three slots: one connection waiting between its requests (keep-alive)
// and two partial requests. Newcomers take the partial requests' slots
// first; the waiting connection serves again until none is left.
TEST_F(MetricsServerTest, AConnectionBetweenRequestsIsEvictedLast) {
  MetricsServerLimits limits;
  limits.connections = 3;
  limits.requestSeconds = limits.idleSeconds = limits.keepAliveSeconds = kLong;
  Start(limits);
  const auto answered = [](Client& client) {
    client.Send(Get("/"));
    return client.Read().status == 200;
  };
  Client kept;
  ASSERT_TRUE(answered(kept));
  Client partialA, partialB;
  partialA.Send("GET /");
  partialB.Send("GET /");
  Client first, second;
  ASSERT_TRUE(answered(first));
  EXPECT_TRUE(partialA.ClosedByServer());
  ASSERT_TRUE(answered(second));
  EXPECT_TRUE(partialB.ClosedByServer());
  EXPECT_TRUE(answered(kept));
  // Now all three have been answered: the one that waited longest goes.
  Client third;
  ASSERT_TRUE(answered(third));
  EXPECT_TRUE(first.ClosedByServer());
  EXPECT_TRUE(answered(second));
}

TEST(AcceptsGzip, QValuesAndTheWildcard) {
  const struct {
    const char* header;
    bool gzip;
  } cases[] = {
      {"gzip", true},
      {"GZIP", true},
      {"x-gzip", true},
      {"gzip, deflate, br", true},
      {"deflate ,  gzip ; q=0.2", true},
      {"gzip;q=0", false},
      {"gzip; q=0.000", false},
      {"gzip;q=0, *", false},  // named: the wildcard does not take it back
      {"*", true},
      {"*;q=0", false},
      {"deflate, br", false},
      {"identity", false},
      {"", false},
      {"gzip;q=nonsense", false},
      {"gzipx", false},
  };
  for (const auto& c : cases) EXPECT_EQ(beaconwatch::AcceptsGzip(c.header), c.gzip) << c.header;
}

}  // namespace
