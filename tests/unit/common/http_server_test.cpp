#include "common/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/http_client.h"
#include "common/http_session.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/ostream.hpp>
#include <boost/beast/http/write.hpp>

namespace velmaro::common {
namespace {

using namespace std::chrono_literals;

// Builds a handler that answers with its own name, so the body of a dispatched reply tells which
// route was chosen. The name is captured by value because the handler outlives this call.
Handler Named(std::string name) {
  return [name](const Request&) { return Response::Text(200, name); };
}

TEST(RouterTest, ExactThenLongestSubtreeThenCatchAll) {
  Router router;
  router.Exact("/api", Named("exact-api"))
      .Exact("/api/rooms/", Named("exact-rooms-slash"))
      .Subtree("/api/", Named("subtree-api"))
      .Subtree("/api/rooms/", Named("subtree-rooms"))
      .Subtree("/static/", Named("subtree-static"))
      .CatchAll(Named("catch-all"));
  struct Case {
    const char* path;
    const char* want;
  };
  const Case kCases[] = {
      {"/api", "exact-api"},
      {"/api/", "subtree-api"},
      {"/api/other", "subtree-api"},
      {"/api/rooms/", "exact-rooms-slash"},  // an exact path beats a subtree of the same text
      {"/api/rooms/101", "subtree-rooms"},   // the longer prefix wins whatever the order added
      {"/api/rooms", "subtree-api"},
      {"/static", "catch-all"},  // a subtree does not take its own name without the slash
      {"/", "catch-all"},
      {"/apix", "catch-all"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    Request r;
    r.path = c.path;
    EXPECT_EQ(router.Dispatch(r).body, c.want);
  }

  // With no catch-all registered, the router has to supply the 404 itself, down to the trailing
  // newline and the content type.
  Router bare;
  bare.Exact("/only", Named("only"));
  Request r;
  r.path = "/elsewhere";
  Response nf = bare.Dispatch(r);
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(nf.body, "404 page not found\n");
  EXPECT_EQ(FindHeader(nf.headers, "content-type"), "text/plain; charset=utf-8");
}

TEST(RouterTest, ByMethodDispatchesAndLetsHeadUseGet) {
  // The HEAD case expects the body "get": the method table only picks the handler and leaves the
  // body in place. Dropping it is left to the server, as the keep-alive test shows.
  Handler h = ByMethod({{"GET", Named("get")}, {"POST", Named("post")}},
                       [](const Request&) { return Response::Text(405, "nope"); });
  struct Case {
    const char* method;
    int status;
    const char* body;
  };
  const Case kCases[] = {{"GET", 200, "get"}, {"POST", 200, "post"}, {"HEAD", 200, "get"}, {"DELETE", 405, "nope"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.method);
    Request r;
    r.method = c.method;
    Response res = h(r);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
  }
}

// Deferred routes in the table: placed Runs::Deferred (a mixed route only for
// the requests its placement says), observed when their reply is given, and
// waited for by a plain Dispatch.
TEST(RouterTest, DeferredRoutes) {
  std::vector<std::string> observed;
  Router router;
  router
      .Exact("/later",
             [](const Request&, std::shared_ptr<Replier> reply) {
               std::thread([reply] { reply->Reply(Response::Text(200, "later")); }).detach();
             })
      .Subtree("/mixed/", Placement([](const Request& r) { return r.method == "GET" ? Runs::Deferred : Runs::Inline; }),
               Named("at once"),
               [](const Request&, std::shared_ptr<Replier> reply) { reply->Reply(Response::Text(200, "deferred")); })
      .Observe([&](std::string_view route, const Request& r, const Response& reply) {
        observed.push_back(fmt::format("{} {} {} {}", route, r.path, reply.status, reply.body.size()));
      });
  auto request = [](const char* method, const char* path) {
    Request r;
    r.method = method;
    r.path = path;
    return r;
  };
  EXPECT_EQ(router.Where(request("GET", "/later")), Runs::Deferred);
  EXPECT_EQ(router.Where(request("GET", "/mixed/a")), Runs::Deferred);
  EXPECT_EQ(router.Where(request("POST", "/mixed/a")), Runs::Inline);
  EXPECT_EQ(router.Dispatch(request("GET", "/later")).body, "later");
  EXPECT_EQ(router.Dispatch(request("POST", "/mixed/a")).body, "at once");

  Response given;
  auto reply = std::make_shared<Replier>([&](Response r) { given = std::move(r); });
  router.DispatchDeferred(request("GET", "/mixed/b"), reply);
  EXPECT_TRUE(reply->Replied());
  EXPECT_EQ(given.body, "deferred");
  EXPECT_EQ(observed,
            (std::vector<std::string>{"/later /later 200 5", "/mixed/ /mixed/a 200 7", "/mixed/ /mixed/b 200 8"}));
}

TEST(RequestTest, QueryTakesFirstDecodedValue) {
  Request r;
  // One query covers the edge cases: "a" occurs twice and the first value wins, "c" has no equals
  // sign and reads as empty rather than missing, "p+q" turns its plus into a space, and the key
  // "e%3D" is decoded before it is compared, so it is found as "e=".
  r.rawQuery = "a=1&b=x%20y&a=2&c&d=p+q&e%3D=z";
  EXPECT_EQ(r.Query("a"), "1");
  EXPECT_EQ(r.Query("b"), "x y");
  EXPECT_EQ(r.Query("c"), "");
  EXPECT_EQ(r.Query("d"), "p q");
  EXPECT_EQ(r.Query("e="), "z");
  EXPECT_EQ(r.Query("missing"), std::nullopt);
}

TEST(ResponseTest, JSONAndHeaders) {
  Response r = Response::JSON(201, Json{{"b", 1}, {"a", "<x>"}});
  EXPECT_EQ(r.status, 201);
  // Keys come out sorted although "b" was given first, angle brackets are written as unicode
  // escapes, and a newline ends the body. The comparison is byte for byte, so any change in the
  // serialiser's format shows here.
  EXPECT_EQ(r.body, "{\"a\":\"\\u003cx\\u003e\",\"b\":1}\n");
  EXPECT_EQ(FindHeader(r.headers, "Content-Type"), "application/json");
  r.SetHeader("content-type", "text/plain");
  // Still one header: setting a name that differs only in case replaces the old entry instead of
  // adding a second.
  EXPECT_EQ(r.headers.size(), 1u);
  EXPECT_EQ(FindHeader(r.headers, "CONTENT-TYPE"), "text/plain");
}

// The server writes a reply's head itself; it must be the head Beast's own
// serializer wrote before, byte for byte.
TEST(ResponseHeadTest, IsWhatBeastWrites) {
  namespace http = boost::beast::http;
  struct Case {
    const char* name;
    Response reply;
    unsigned version;
    bool keepAlive;
  };
  Response withOwnFraming = Response::Text(200, "abc");
  withOwnFraming.headers.emplace_back("Content-Length", "99");
  withOwnFraming.headers.emplace_back("connection", "keep-alive");
  withOwnFraming.headers.emplace_back("Transfer-Encoding", "chunked");
  withOwnFraming.headers.emplace_back("X-Custom", "1");
  Response redirect{.status = 302, .headers = {{"Location", "/x"}, {"Retry-After", "1"}}, .body = ""};
  const Case kCases[] = {
      {"plain reply, keep-alive", Response::JSON(200, Json{{"a", 1}}), 11, true},
      {"closing", Response::Text(503, "busy\n"), 11, false},
      {"HTTP/1.0 kept alive", Response::Text(200, "x"), 10, true},
      {"HTTP/1.0 closing", Response::Text(404, "no"), 10, false},
      {"no content", Response{.status = 204, .headers = {}, .body = ""}, 11, true},
      {"not modified", Response{.status = 304, .headers = {{"ETag", "\"e\""}}, .body = ""}, 11, true},
      {"a status without a name", Response::Text(299, "odd"), 11, true},
      {"a status out of range", Response::Text(1000, "bad"), 11, true},
      {"its own framing fields are dropped", withOwnFraming, 11, true},
      {"empty body", redirect, 11, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    http::response<http::string_body> beast;
    const int status = c.reply.status >= 100 && c.reply.status <= 999 ? c.reply.status : 500;
    beast.result(static_cast<unsigned>(status));
    if (http::int_to_status(static_cast<unsigned>(status)) == http::status::unknown) beast.reason("Status");
    beast.version(c.version);
    for (const auto& [name, value] : c.reply.headers) {
      if (EqualFoldASCII(name, "Content-Length") || EqualFoldASCII(name, "Transfer-Encoding") ||
          EqualFoldASCII(name, "Connection")) {
        continue;
      }
      beast.insert(name, value);
    }
    if (http_session::StatusHasBody(status)) beast.body() = c.reply.body;
    beast.keep_alive(c.keepAlive);
    beast.prepare_payload();
    boost::beast::flat_buffer wire;
    boost::beast::ostream(wire) << beast.base();  // the stream writes it all when it goes
    const std::string expected = boost::beast::buffers_to_string(wire.data());
    EXPECT_EQ(http_session::ResponseHead(c.reply, c.version, c.keepAlive), expected);
  }
  // What Beast would have passed through: a value cannot end the head early.
  Response injected = Response::Text(200, "x");
  injected.headers.emplace_back("Location", "/a\r\nSet-Cookie: s=1\n");
  const std::string head = http_session::ResponseHead(injected, 11, true);
  EXPECT_NE(head.find("Location: /a  Set-Cookie: s=1 \r\n"), std::string::npos) << head;
}

// ---------------------------------------------------------------------------
// Over loopback

// A raw client socket, for what an HTTP client library hides: connection
// reuse, closing by the server, silence.
class RawConn {
 public:
  explicit RawConn(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The outcome is stored rather than asserted, since gtest's fatal assertions cannot be used in
    // a constructor. A test that depends on it asks connected().
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawConn() { ::close(fd_); }
  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  void Send(std::string_view data) {
    // A failed assertion here leaves only Send; the calling test runs on. MSG_NOSIGNAL turns a
    // write to a closed connection into an error return instead of a SIGPIPE that would end the
    // test program.
    ASSERT_EQ(::send(fd_, data.data(), data.size(), MSG_NOSIGNAL), (ssize_t)data.size());
  }

  // Reads one response (headers plus Content-Length bytes, or no body when
  // `head`); empty on timeout or close.
  std::string ReadResponse(bool head = false, std::chrono::milliseconds timeout = 3000ms) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // The buffer is examined before the socket is read, because an earlier read may already have
      // brought in all or part of this response.
      auto end = buf_.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::size_t length = 0;
        auto cl = buf_.find("Content-Length: ");
        // The number starts 16 characters on, the length of "Content-Length: ", and stoul stops at
        // the carriage return. The search is case-sensitive, and a match past the end of the
        // headers belongs to a body or a later response, so it is ignored.
        if (!head && cl != std::string::npos && cl < end) length = std::stoul(buf_.substr(cl + 16));
        if (buf_.size() >= end + 4 + length) {
          std::string out = buf_.substr(0, end + 4 + length);
          // Only this response is removed. Bytes after it stay for the next call, which keeps
          // several replies on one connection apart.
          buf_.erase(0, end + 4 + length);
          return out;
        }
      }
      if (!fill(deadline)) return "";
    }
  }

  // True when the server closes the connection within `timeout`.
  bool ClosedWithin(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // Data that arrives while waiting is kept in the buffer and doesn't end the wait; only a close
    // or the deadline does.
    while (fill(deadline)) {
    }
    return closed_;
  }

 private:
  bool fill(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The cast drops fractions, so less than a millisecond counts as expired. This also keeps a
    // negative value from poll, which would take it as waiting without limit.
    if (left <= 0ms) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[4096];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    // Zero is an orderly close and a negative result an error such as a reset; both count as
    // closed by the server. A poll timeout returns earlier and leaves closed_ untouched.
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    buf_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  // Never reset once set, so a later ClosedWithin reports true even if an earlier read was the one
  // that saw the close.
  bool closed_ = false;
  std::string buf_;
};

class LoopbackServer {
 public:
  explicit LoopbackServer(Handler handler, ServerLimits limits = {}) : server_(std::move(handler), limits) { start(); }
  explicit LoopbackServer(Router router, ServerLimits limits = {})
      : server_(std::make_shared<const Router>(std::move(router)), limits) {
    start();
  }
  ~LoopbackServer() {
    server_.Stop();
    thread_.join();
  }
  uint16_t Port() const { return server_.Port(); }
  std::string URL(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(Port()) + std::string(path);
  }
  HttpServer& server() { return server_; }

 private:
  void start() {
    auto r = server_.Listen("127.0.0.1:0");
    EXPECT_TRUE(r) << r.error().message;
    thread_ = std::thread([this] { served_ = server_.Serve(); });
  }

  HttpServer server_;
  std::thread thread_;
  Result<void> served_;
};

Response Echo(const Request& r) {
  if (r.path == "/throw") throw std::runtime_error("secret internal detail");
  // A missing "x" prints as "-", which keeps it distinct from an "x" with an empty value.
  std::string text = r.method + " " + r.path + " q=" + r.rawQuery + " x=" + r.Query("x").value_or("-") +
                     " body=" + std::to_string(r.body.size());
  return Response::Text(200, text);
}

TEST(HttpServerTest, ServesKeepAliveRequestsOnOneConnection) {
  LoopbackServer srv(Echo);
  RawConn c(srv.Port());
  ASSERT_TRUE(c.connected());
  c.Send("GET /a%20b/c?x=1%2B1&y HTTP/1.1\r\nHost: t\r\n\r\n");
  std::string first = c.ReadResponse();
  EXPECT_TRUE(first.starts_with("HTTP/1.1 200")) << first;
  // The path arrives decoded while the raw query keeps its escapes; only the lookup of "x" turns
  // "1%2B1" into "1+1".
  EXPECT_NE(first.find("GET /a b/c q=x=1%2B1&y x=1+1 body=0"), std::string::npos) << first;
  c.Send("POST /p HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_NE(c.ReadResponse().find("POST /p q= x=- body=5"), std::string::npos);
  // HEAD: the headers of the GET answer, no body.
  c.Send("HEAD /h HTTP/1.1\r\nHost: t\r\n\r\n");
  // Passing true stops the reader from waiting for a body that the header announces but HEAD never
  // sends. The 21 is the length of "HEAD /h q= x=- body=0", the text the handler produced.
  std::string head = c.ReadResponse(true);
  EXPECT_NE(head.find("Content-Length: 21"), std::string::npos) << head;
  // HTTP/1.0 without keep-alive: answered, then closed.
  c.Send("GET /last HTTP/1.0\r\n\r\n");
  EXPECT_NE(c.ReadResponse().find("GET /last"), std::string::npos);
  EXPECT_TRUE(c.ClosedWithin(2000ms));
}

// A connection's requests are read into the same strings one after another:
// each handler sees its own request's fields, as named and in their order,
// and its own body, whatever the one before it had.
TEST(HttpServerTest, EachRequestOnAConnectionSeesOnlyItsOwnFieldsAndBody) {
  LoopbackServer srv([](const Request& r) {
    std::string text = r.method + " " + r.target + " [";
    for (const auto& [name, value] : r.headers) text += name + "=" + value + ";";
    return Response::Text(200, text + "] " + r.body);
  });
  RawConn c(srv.Port());
  ASSERT_TRUE(c.connected());
  struct Case {
    const char* request;
    const char* seen;
  };
  const Case kCases[] = {
      {"POST /a HTTP/1.1\r\nHost: t\r\nX-One: 1\r\nx-two:  2 \r\nContent-Length: 5\r\n\r\nhello",
       "POST /a [Host=t;X-One=1;x-two=2;Content-Length=5;] hello"},
      {"GET /b?q HTTP/1.1\r\nHost: u\r\n\r\n", "GET /b?q [Host=u;] "},
      {"PUT /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\nHost: v\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       "PUT /c [Transfer-Encoding=chunked;Host=v;] abcde"},
      {"BREW /d HTTP/1.1\r\nHost: w\r\nContent-Length: 2\r\n\r\nhi", "BREW /d [Host=w;Content-Length=2;] hi"},
      {"DELETE /e HTTP/1.1\r\n\r\n", "DELETE /e [] "},
  };
  for (const auto& test : kCases) {
    SCOPED_TRACE(test.request);
    c.Send(test.request);
    const std::string reply = c.ReadResponse();
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply;
    EXPECT_TRUE(reply.ends_with(std::string("\r\n\r\n") + test.seen)) << reply;
  }
}

TEST(HttpServerTest, RejectsBadRequestsWithTheirStatus) {
  ServerLimits limits;
  limits.maxHeaderBytes = 1024;
  limits.maxBodyBytes = 1024;
  LoopbackServer srv(Echo, limits);
  HttpClient client;

  auto big = client.Post(srv.URL("/p"), "text/plain", std::string(4096, 'b'));
  ASSERT_TRUE(big) << big.error().message;
  EXPECT_EQ(big->status, 413);

  // Exactly 1024 bytes still pass, so the body limit is inclusive.
  auto fits = client.Post(srv.URL("/p"), "text/plain", std::string(1024, 'b'));
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->status, 200);

  auto headers = client.Get(srv.URL("/h"), {{"X-Filler", std::string(2048, 'h')}});
  ASSERT_TRUE(headers) << headers.error().message;
  EXPECT_EQ(headers->status, 431);

  RawConn c(srv.Port());
  c.Send("GET /bad%zz HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_TRUE(c.ReadResponse().starts_with("HTTP/1.1 400"));
}

TEST(HttpServerTest, HandlerExceptionBecomes500AndConnectionSurvives) {
  LoopbackServer srv(Echo);
  RawConn c(srv.Port());
  c.Send("GET /throw HTTP/1.1\r\nHost: t\r\n\r\n");
  std::string reply = c.ReadResponse();
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 500")) << reply;
  EXPECT_TRUE(reply.ends_with("\r\n\r\nInternal Server Error\n")) << reply;
  // The exception's text must not reach the client; the reply carries only the generic phrase.
  EXPECT_EQ(reply.find("secret"), std::string::npos);
  c.Send("GET /after HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_NE(c.ReadResponse().find("GET /after"), std::string::npos);
}

TEST(HttpServerTest, SecondListenerOnTheSamePortFails) {
  LoopbackServer srv(Echo);
  HttpServer second(Echo);
  auto r = second.Listen("127.0.0.1:" + std::to_string(srv.Port()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "listen tcp 127.0.0.1:" + std::to_string(srv.Port()) + ": bind: Address already in use");
}

// Connections that hold a place without sending a request must not lock
// normal clients out: at the cap the oldest of them gives way, and only when
// every place is busy with a request is a newcomer told 503.
TEST(HttpServerTest, AtTheCapWaitingConnectionsGiveWayAndBusyOnesGet503) {
  ServerLimits limits;
  limits.maxConnections = 2;
  // Declared before the server so that it is destroyed after it: handler threads read this flag by
  // reference until the server has stopped.
  std::atomic<bool> release{false};
  LoopbackServer srv(
      [&](const Request& r) {
        while (r.path == "/hold" && !release) std::this_thread::sleep_for(5ms);
        return Echo(r);
      },
      limits);
  RawConn oldest(srv.Port());
  // The pauses let the server accept the connections one at a time, which settles which of them is
  // the oldest.
  std::this_thread::sleep_for(20ms);
  RawConn trickling(srv.Port());
  trickling.Send("GET /t HTTP/1.1\r\n");
  std::this_thread::sleep_for(20ms);

  RawConn first(srv.Port());
  first.Send("GET /first HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_NE(first.ReadResponse().find("GET /first"), std::string::npos);
  EXPECT_TRUE(oldest.ClosedWithin(1000ms));
  // At this point first has been answered and is waiting too, but trickling has held its place
  // longer and is the one to go. An unfinished header does not count as a busy request.
  RawConn second(srv.Port());
  second.Send("GET /second HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_NE(second.ReadResponse().find("GET /second"), std::string::npos);
  EXPECT_TRUE(trickling.ClosedWithin(1000ms));

  // Both places busy with requests: the newcomer hears why and when to retry.
  first.Send("GET /hold HTTP/1.1\r\nHost: t\r\n\r\n");
  second.Send("GET /hold HTTP/1.1\r\nHost: t\r\n\r\n");
  // Gives both held requests time to reach the handler. Were one still unread, its connection
  // could count as waiting and give way, and the newcomer would not get a 503.
  std::this_thread::sleep_for(100ms);
  RawConn over(srv.Port());
  over.Send("GET /over HTTP/1.1\r\nHost: t\r\n\r\n");
  std::string refused = over.ReadResponse();
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 503")) << refused;
  EXPECT_NE(refused.find("Retry-After: 1"), std::string::npos) << refused;
  // Lets both held handlers leave their loop; until then neither can answer.
  release = true;
  EXPECT_NE(first.ReadResponse().find("GET /hold"), std::string::npos);
}

TEST(HttpServerTest, SilentAndSlowConnectionsAreClosed) {
  ServerLimits limits;
  limits.headerTimeout = 300ms;
  limits.idleTimeout = 200ms;
  limits.readTimeout = 300ms;
  LoopbackServer srv(
      [](const Request&) {
        // The handler's own run time is not limited by the read timeout.
        std::this_thread::sleep_for(500ms);
        return Response::Text(200, "late");
      },
      limits);

  RawConn silent(srv.Port());
  EXPECT_TRUE(silent.ClosedWithin(2000ms));

  RawConn partial(srv.Port());
  partial.Send("GET / HTTP/1.1\r\n");
  EXPECT_TRUE(partial.ClosedWithin(2000ms));

  // Trickling keeps no connection alive past the header deadline from accept.
  RawConn trickling(srv.Port());
  const auto start = std::chrono::steady_clock::now();
  for (char c : std::string_view("GET / HTTP/1.1\r\nX-Slow: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa")) {
    // Each check waits up to 50 ms, which sets the pace at one byte per 50 ms. The 300 ms header
    // limit thus runs out after about six bytes, while a limit restarted by each byte would not.
    if (trickling.ClosedWithin(50ms)) break;
    ::send(trickling.fd(), &c, 1, MSG_NOSIGNAL);
  }
  EXPECT_TRUE(trickling.ClosedWithin(2000ms));
  // At that pace 1500 ms is about 30 bytes, less than the whole text, so a server that closed only
  // after the sending stopped would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);

  RawConn slowBody(srv.Port());
  // Ten bytes are announced and two sent, so the headers are complete and it is the read timeout
  // that has to end the wait for the body.
  slowBody.Send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nab");
  EXPECT_TRUE(slowBody.ClosedWithin(2000ms));

  RawConn idleAfter(srv.Port());
  idleAfter.Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
  // The reply takes 500 ms, longer than any of the three limits, and must still arrive; the idle
  // limit then closes the connection.
  EXPECT_NE(idleAfter.ReadResponse().find("late"), std::string::npos);
  EXPECT_TRUE(idleAfter.ClosedWithin(2000ms));
}

// The deadlines are looked at by a timer that wakes now and then: a
// connection kept busy must never be taken for one that went quiet.
TEST(HttpServerTest, AConnectionInUseOutlivesEveryTimeout) {
  ServerLimits limits;
  limits.headerTimeout = 150ms;
  limits.idleTimeout = 100ms;
  limits.readTimeout = 150ms;
  LoopbackServer srv(Echo, limits);
  RawConn c(srv.Port());
  const auto until = std::chrono::steady_clock::now() + 800ms;
  int answered = 0;
  while (std::chrono::steady_clock::now() < until) {
    c.Send("GET /again HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_NE(c.ReadResponse().find("GET /again"), std::string::npos) << "after " << answered << " answers";
    ++answered;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(c.ClosedWithin(1000ms)) << "idle at last";
}

// Work an inline handler puts off until before the replies runs before its
// reply leaves, however many requests the turn takes in; elsewhere at once.
TEST(HttpServerTest, WorkPutOffUntilBeforeRepliesIsDoneBeforeTheReply) {
  bool ranAtOnce = false;
  RunBeforeReplies([&] { ranAtOnce = true; });
  EXPECT_TRUE(ranAtOnce) << "off an I/O thread";

  std::mutex mu;
  std::set<std::string> done;
  LoopbackServer srv([&](const Request& r) {
    const std::string n = r.Query("n").value_or("");
    RunBeforeReplies([&mu, &done, n] {
      // Slow enough that a reply sent ahead of it would be read first.
      std::this_thread::sleep_for(1ms);
      std::lock_guard lock(mu);
      done.insert(n);
    });
    return Response::Text(200, n);
  });
  srv.server().RunInlineWhen([](const Request&) { return true; });
  std::vector<std::unique_ptr<RawConn>> conns;
  for (int c = 0; c < 4; ++c) conns.push_back(std::make_unique<RawConn>(srv.Port()));
  for (int round = 0; round < 20; ++round) {
    // Several connections and pipelined requests, so one turn takes in many.
    for (int c = 0; c < 4; ++c) {
      std::string burst;
      for (int i = 0; i < 3; ++i) burst += fmt::format("GET /w?n={}-{}-{} HTTP/1.1\r\nHost: t\r\n\r\n", round, c, i);
      conns[c]->Send(burst);
    }
    for (int c = 0; c < 4; ++c) {
      for (int i = 0; i < 3; ++i) {
        const std::string n = fmt::format("{}-{}-{}", round, c, i);
        const std::string reply = conns[c]->ReadResponse();
        ASSERT_TRUE(reply.ends_with("\r\n\r\n" + n)) << reply;
        std::lock_guard lock(mu);
        ASSERT_TRUE(done.contains(n)) << n << " answered before its work ran";
      }
    }
  }
}

TEST(HttpServerTest, StopReturnsPromptlyWithOpenConnections) {
  auto srv = std::make_unique<LoopbackServer>(Echo);
  RawConn idle(srv->Port());
  RawConn partial(srv->Port());
  partial.Send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\nabc");
  idle.Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
  // Reading the reply first makes sure this connection was served and is idle between requests
  // when the stop comes, while the other is still in the middle of its body.
  ASSERT_FALSE(idle.ReadResponse().empty());
  auto start = std::chrono::steady_clock::now();
  // Destroys the server here, so the measured time covers both the stop and the join of its
  // thread.
  srv.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_TRUE(idle.ClosedWithin(100ms));
  EXPECT_TRUE(partial.ClosedWithin(100ms));
}

TEST(HttpServerTest, ServesTLSAndReloadsItsCertificate) {
  const std::string dir = VELMARO_FIXTURES_DIR;
  HttpServer server(Echo, {}, TLSFiles{dir + "/server.pem", dir + "/server.key"});
  ASSERT_TRUE(server.Listen("127.0.0.1:0"));
  std::thread t([&] { (void)server.Serve(); });
  std::string url = "https://127.0.0.1:" + std::to_string(server.Port()) + "/tls";

  HttpClient trusting(ClientOptions{.timeout = 5000ms, .caFile = dir + "/ca.pem"});
  auto ok = trusting.Get(url);
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_NE(ok->body.find("GET /tls"), std::string::npos);

  HttpClient untrusting(ClientOptions{.timeout = 5000ms, .caFile = ""});
  EXPECT_FALSE(untrusting.Get(url));

  ASSERT_TRUE(server.ReloadTLS({dir + "/wrong-host.pem", dir + "/wrong-host.key"}));
  // A new client has no open connection to reuse, so it must make a new handshake and is shown the
  // reloaded certificate.
  HttpClient fresh(ClientOptions{.timeout = 5000ms, .caFile = dir + "/ca.pem"});
  auto wrong = fresh.Get(url);
  ASSERT_FALSE(wrong);
  // A certificate refused during the handshake is reported as a failure to connect, since no HTTP
  // exchange took place.
  EXPECT_EQ(wrong.error().kind, TransportFailure::Connect);

  // Files that cannot be loaded make the reload return a failure to its caller.
  EXPECT_FALSE(server.ReloadTLS({dir + "/missing.pem", dir + "/missing.key"}));
  server.Stop();
  t.join();
}

// ---------------------------------------------------------------------------
// Deferred replies

// The repliers a deferred route has been handed, for a test to answer.
class Parked {
 public:
  DeferredHandler Handler() {
    return [this](const Request& r, std::shared_ptr<Replier> reply) {
      std::lock_guard lock(mu_);
      waiting_.push_back({r.path, std::move(reply)});
      changed_.notify_all();
    };
  }
  // Waits until `count` are parked.
  bool WaitFor(std::size_t count, std::chrono::milliseconds timeout = 3000ms) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return waiting_.size() >= count; });
  }
  std::vector<std::pair<std::string, std::shared_ptr<Replier>>> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(waiting_, {});
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, std::shared_ptr<Replier>>> waiting_;
};

std::string Get(std::string_view path) { return fmt::format("GET {} HTTP/1.1\r\nHost: t\r\n\r\n", path); }

// Many more waiting deferred requests than handler threads: ordinary requests
// still get through, and each waiting one is answered later from another
// thread, first reply winning; a request pipelined behind a deferred one is
// answered after it, on the same connection.
TEST(HttpServerDeferredTest, WaitingRepliesHoldNoThreadAndAreAnsweredFromAnyThread) {
  ServerLimits limits;
  limits.handlerThreads = 2;
  Parked parked;
  Router router;
  router.Subtree("/wait/", parked.Handler()).CatchAll(Echo);
  LoopbackServer srv(std::move(router), limits);

  constexpr int kWaiting = 40;
  std::vector<std::unique_ptr<RawConn>> waiting;
  for (int i = 0; i < kWaiting; ++i) {
    waiting.push_back(std::make_unique<RawConn>(srv.Port()));
    std::string sent = Get(fmt::format("/wait/{}", i));
    if (i == 0) sent += Get("/behind");  // pipelined behind the deferred one
    waiting.back()->Send(sent);
  }
  ASSERT_TRUE(parked.WaitFor(kWaiting));

  HttpClient client;
  for (int i = 0; i < 5; ++i) {
    auto r = client.Get(srv.URL("/ordinary"));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_NE(r->body.find("GET /ordinary"), std::string::npos);
  }
  EXPECT_TRUE(waiting[0]->ReadResponse(false, 100ms).empty()) << "nothing before the deferred reply";

  std::thread answerer([&] {
    for (auto& [path, reply] : parked.Take()) {
      EXPECT_FALSE(reply->Gone());
      EXPECT_TRUE(reply->Reply(Response::Text(202, "late " + path)));
      EXPECT_FALSE(reply->Reply(Response::Text(500, "second"))) << "the first reply wins";
    }
  });
  answerer.join();
  for (int i = 0; i < kWaiting; ++i) {
    const std::string reply = waiting[i]->ReadResponse();
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 202")) << reply;
    EXPECT_TRUE(reply.ends_with(fmt::format("late /wait/{}", i))) << reply;
  }
  EXPECT_NE(waiting[0]->ReadResponse().find("GET /behind"), std::string::npos);
  // The connection is kept alive, and a later deferred request on it works.
  waiting[1]->Send(Get("/wait/again"));
  ASSERT_TRUE(parked.WaitFor(1));
  parked.Take()[0].second->Reply(Response::Text(200, "again"));
  EXPECT_TRUE(waiting[1]->ReadResponse().ends_with("again"));
}

// The holder of a pending reply learns when the client goes: a peer close
// fires OnGone (once, and at once for a callback added after); a replier
// dropped unanswered answers 500.
TEST(HttpServerDeferredTest, TellsWhenTheClientHasGoneAndAnswers500WhenDropped) {
  ServerLimits limits;
  limits.idleTimeout = 100ms;  // no deadline of the connection applies while a reply is pending
  limits.readTimeout = 100ms;
  limits.headerTimeout = 100ms;
  Parked parked;
  Router router;
  router.Exact("/wait", parked.Handler())
      .Exact("/drop", [](const Request&, std::shared_ptr<Replier>) {})
      .Exact("/throw", [](const Request&, std::shared_ptr<Replier>) { throw std::runtime_error("boom"); });
  LoopbackServer srv(std::move(router), limits);

  auto leaving = std::make_unique<RawConn>(srv.Port());
  leaving->Send(Get("/wait"));
  ASSERT_TRUE(parked.WaitFor(1));
  auto reply = parked.Take()[0].second;
  std::atomic<int> gone{0};
  reply->OnGone([&] { ++gone; });
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(reply->Gone()) << "waiting past every deadline of the connection";
  leaving.reset();
  for (int i = 0; i < 200 && !reply->Gone(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(reply->Gone());
  EXPECT_EQ(gone.load(), 1);
  bool late = false;
  reply->OnGone([&] { late = true; });
  EXPECT_TRUE(late) << "called at once when already gone";
  reply->Reply(Response::Text(200, "nobody listens"));  // ignored, harmless

  for (const char* path : {"/drop", "/throw"}) {
    SCOPED_TRACE(path);
    RawConn c(srv.Port());
    c.Send(Get(path));
    const std::string answer = c.ReadResponse();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 500")) << answer;
    EXPECT_TRUE(answer.ends_with("Internal Server Error\n")) << answer;
  }
}

// A stop with replies pending tells their holders, who answer within the
// grace: the client hears the reply, with "Connection: close".
TEST(HttpServerDeferredTest, ShutdownTellsPendingRepliesAndWaitsForThem) {
  Parked parked;
  std::atomic<int> told{0};
  Router router;
  router.Exact("/wait", [&](const Request&, std::shared_ptr<Replier> reply) {
    std::weak_ptr<Replier> weak = reply;
    reply->OnGone([&told, weak] {
      ++told;
      if (auto r = weak.lock()) r->Reply(Response::Text(200, "bye"));
    });
    parked.Handler()(Request{}, std::move(reply));
  });
  auto srv = std::make_unique<LoopbackServer>(std::move(router));
  std::vector<std::unique_ptr<RawConn>> conns;
  for (int i = 0; i < 3; ++i) {
    conns.push_back(std::make_unique<RawConn>(srv->Port()));
    conns.back()->Send(Get("/wait"));
  }
  ASSERT_TRUE(parked.WaitFor(3));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(srv->server().Shutdown(5s), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(told.load(), 3);
  for (auto& c : conns) {
    const std::string answer = c->ReadResponse();
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
    EXPECT_TRUE(answer.ends_with("bye")) << answer;
  }
  srv.reset();
  // A replier kept past its server's end replies into nothing.
  for (auto& [path, reply] : parked.Take()) EXPECT_FALSE(reply->Reply(Response::Text(200, "late")));
}

// Over TLS the armed read is a read of the TLS stream: replies still come
// back, and a client that gives up is noticed.
TEST(HttpServerDeferredTest, WorksOverTLS) {
  const std::string dir = VELMARO_FIXTURES_DIR;
  Parked parked;
  auto router = std::make_shared<Router>();
  router->Exact("/wait", parked.Handler());
  HttpServer server(std::shared_ptr<const Router>(router), {}, TLSFiles{dir + "/server.pem", dir + "/server.key"});
  ASSERT_TRUE(server.Listen("127.0.0.1:0"));
  std::thread t([&] { (void)server.Serve(); });
  const std::string url = "https://127.0.0.1:" + std::to_string(server.Port()) + "/wait";

  std::thread answerer([&] {
    ASSERT_TRUE(parked.WaitFor(1));
    std::this_thread::sleep_for(50ms);
    parked.Take()[0].second->Reply(Response::Text(200, "over tls"));
  });
  HttpClient client(ClientOptions{.timeout = 5000ms, .caFile = dir + "/ca.pem"});
  auto answered = client.Get(url);
  answerer.join();
  ASSERT_TRUE(answered) << answered.error().message;
  EXPECT_EQ(answered->body, "over tls");

  HttpClient impatient(ClientOptions{.timeout = 300ms, .caFile = dir + "/ca.pem"});
  EXPECT_FALSE(impatient.Get(url));
  ASSERT_TRUE(parked.WaitFor(1));
  auto reply = parked.Take()[0].second;
  for (int i = 0; i < 200 && !reply->Gone(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(reply->Gone());
  server.Stop();
  t.join();
}

// Handshakes past the server's pace wait their turn instead of taking the
// I/O thread from requests on connections already open: each completes, and
// a kept-alive connection is answered promptly while they wait.
TEST(HttpServerTest, TLSHandshakesArePaced) {
  const std::string dir = VELMARO_FIXTURES_DIR;
  ServerLimits limits;
  limits.ioThreads = 1;
  limits.tlsHandshakesPerSecond = 20;
  HttpServer server(Echo, limits, TLSFiles{dir + "/server.pem", dir + "/server.key"});
  ASSERT_TRUE(server.Listen("127.0.0.1:0"));
  std::thread t([&] { (void)server.Serve(); });
  const std::string url = "https://127.0.0.1:" + std::to_string(server.Port()) + "/tls";
  const ClientOptions options{.timeout = 10000ms, .caFile = dir + "/ca.pem"};
  HttpClient kept(options);
  ASSERT_TRUE(kept.Get(url));

  constexpr int kNew = 30;
  std::atomic<int> done{0};
  std::atomic<int> failed{0};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> clients;
  for (int i = 0; i < kNew; ++i) {
    clients.emplace_back([&] {
      HttpClient fresh(options);
      if (!fresh.Get(url)) ++failed;
      ++done;
    });
  }
  int servedMeanwhile = 0;
  while (done < kNew - 5) {
    const auto asked = std::chrono::steady_clock::now();
    auto r = kept.Get(url);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 500ms);
    ++servedMeanwhile;
    std::this_thread::sleep_for(20ms);
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_GT(servedMeanwhile, 0);
  // 30 at 20 a second, after a burst of two: over a second in all.
  EXPECT_GT(std::chrono::steady_clock::now() - start, 1s);
  server.Stop();
  t.join();
}

// ---------------------------------------------------------------------------
// Checks on a request's head, before its body

// A refusal from a head check goes out as soon as the headers are in, to a
// client that has sent no byte of its (large) body, and the connection closes
// after it; no 100 Continue goes out before it. A route's own body limit
// answers 413 from Content-Length or from the bytes read.
TEST(HttpServerHeadTest, RefusesFromTheHeadBeforeTheBody) {
  std::atomic<int> handled{0};
  Router router;
  router
      .CheckHead("/hooks/",
                 [](const Request& head) -> std::optional<Response> {
                   EXPECT_TRUE(head.body.empty());
                   if (head.Header("Token") == "good") return std::nullopt;
                   return Response::Text(401, "who are you\n");
                 })
      .LimitBody("/small", 16)
      .Exact("/hooks/in",
             [&](const Request& r) {
               ++handled;
               return Echo(r);
             })
      .Exact("/small", Echo);
  LoopbackServer srv(std::move(router));

  struct Case {
    const char* name;
    std::string sent;  // headers, and no more than a part of the body
    const char* status;
  };
  const Case kCases[] = {
      {"no token, large body announced", "POST /hooks/in HTTP/1.1\r\nHost: t\r\nContent-Length: 100000000\r\n\r\n",
       "HTTP/1.1 401"},
      {"wrong token, asks to continue",
       "POST /hooks/in HTTP/1.1\r\nHost: t\r\nToken: bad\r\nExpect: 100-continue\r\nContent-Length: 5000\r\n\r\n",
       "HTTP/1.1 401"},
      {"over the route's limit by its length", "POST /small HTTP/1.1\r\nHost: t\r\nContent-Length: 17\r\n\r\n",
       "HTTP/1.1 413"},
      {"over the route's limit in chunks",
       "POST /small HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n0123456789abcdef\r\n1\r\nx\r\n",
       "HTTP/1.1 413"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RawConn conn(srv.Port());
    conn.Send(c.sent);
    const std::string answer = conn.ReadResponse(false, 1000ms);
    EXPECT_TRUE(answer.starts_with(c.status)) << answer;
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
    EXPECT_TRUE(conn.ClosedWithin(2000ms));
  }
  EXPECT_EQ(handled.load(), 0);

  // What passes goes on as before, the continue included.
  RawConn ok(srv.Port());
  ok.Send("POST /hooks/in HTTP/1.1\r\nHost: t\r\nToken: good\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  EXPECT_TRUE(ok.ReadResponse(true).starts_with("HTTP/1.1 100 Continue"));
  ok.Send("hello");
  EXPECT_NE(ok.ReadResponse().find("POST /hooks/in q= x=- body=5"), std::string::npos);
  ok.Send("POST /small HTTP/1.1\r\nHost: t\r\nContent-Length: 16\r\n\r\n0123456789abcdef");
  EXPECT_NE(ok.ReadResponse().find("body=16"), std::string::npos);
}

// At the cap, connections still sending a body give way like idle ones,
// oldest first, before a newcomer is told 503.
TEST(HttpServerTest, AtTheCapSlowBodiesGiveWay) {
  ServerLimits limits;
  limits.maxConnections = 2;
  LoopbackServer srv(Echo, limits);
  RawConn older(srv.Port());
  older.Send("POST /slow HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\nab");
  std::this_thread::sleep_for(20ms);
  RawConn newer(srv.Port());
  newer.Send("POST /slow HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\nab");
  std::this_thread::sleep_for(50ms);

  RawConn client(srv.Port());
  client.Send(Get("/served"));
  EXPECT_NE(client.ReadResponse().find("GET /served"), std::string::npos);
  EXPECT_TRUE(older.ClosedWithin(1000ms));
  EXPECT_FALSE(newer.ClosedWithin(100ms));
  RawConn another(srv.Port());
  another.Send(Get("/also"));
  EXPECT_NE(another.ReadResponse().find("GET /also"), std::string::npos);
  EXPECT_TRUE(newer.ClosedWithin(1000ms));
}

}  // namespace
}  // namespace velmaro::common
