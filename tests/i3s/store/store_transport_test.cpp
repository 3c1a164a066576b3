// The libcurl transport against a misbehaving peer on 127.0.0.1: a redirect
// to another host is not followed, a reply that stops mid-body ends at the
// request's timeout.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "StoreTestSupport.h"
#include "platform/nexolis/CouchDBClient.h"

namespace storetest {
namespace {

// Answers every connection with the same bytes, then holds it open until stopped.
class OneReplyServer {
 public:
  explicit OneReplyServer(std::string reply) : reply_(std::move(reply)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // The port was left at 0, so the system picks a free one during bind, and getsockname reads it
    // back for url(). The thread starts only after listen, when the socket can already take
    // connections.
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(fd_, 8);
    thread_ = std::thread([this] {
      while (!stop_) {
        const int c = accept(fd_, nullptr, nullptr);
        if (c < 0) break;
        ++connections_;
        // One read of the request is enough, since the answer does not depend on it.
        char buffer[4096];
        (void)!read(c, buffer, sizeof buffer);
        (void)!write(c, reply_.data(), reply_.size());
        while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        close(c);
      }
    });
  }
  ~OneReplyServer() {
    // The flag is set first so that a connection being held is let go. shutdown then wakes an
    // accept that is still waiting, and only after that can join return.
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int connections() const { return connections_; }

 private:
  std::string reply_;
  int fd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

TEST(StoreTransport, ARedirectIsNotFollowed) {
  OneReplyServer server("HTTP/1.1 302 Found\r\nLocation: http://203.0.113.9:5984/\r\nContent-Length: 0\r\n\r\n");
  nexolis::HttpRequest r;
  r.method = "GET";
  r.url = server.url() + "/";
  nexolis::HttpReply reply;
  // A redirect counts as a delivered reply: Perform succeeds and passes the 302 on to the caller.
  ASSERT_TRUE(nexolis::MakeCurlTransport(500, 2000)->Perform(r, &reply));
  EXPECT_EQ(reply.status, 302);
  CouchDBClient client;
  client.SetTransport(nexolis::MakeCurlTransport(500, 2000));
  const String url = String::FromUtf8(server.url());
  EXPECT_EQ(client.Connect(url.c_str()), E_FAIL);
}

TEST(StoreTransport, APeerThatStopsMidTransferTimesOut) {
  // The header promises 1000 bytes but only 11 follow, and the connection stays open. With neither
  // the rest nor an end of stream to come, just the timeout can finish the request.
  OneReplyServer server("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n{\"couchdb\":");
  CouchDBClient client;
  client.SetTransport(nexolis::MakeCurlTransport(500, 1000));
  const auto start = std::chrono::steady_clock::now();
  const String url = String::FromUtf8(server.url());
  EXPECT_EQ(client.Connect(url.c_str()), E_FAIL);
  // The bound is loose on purpose: it tells a timeout from a hang and leaves room for a slow
  // machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

}  // namespace
}  // namespace storetest
