#include "checkinadmin/gateway_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "common/http_server.h"

namespace velmaro::checkinadmin {
namespace {

using common::Json;
using namespace std::chrono_literals;

// Tests fill this positionally as status, content type, body, so the order of the fields matters.
// The defaults describe an immediate JSON success.
struct Reply {
  int status = 200;
  std::string contentType = "application/json";
  std::string body = R"({"success": true})";
  std::chrono::milliseconds delay{0};
};

// The gateway's action API as a loopback server that answers from a script
// (the last reply repeats) and records what it was sent.
class FakeGateway {
 public:
  // The script must hold at least one reply, because the handler indexes up to size() - 1, which
  // would wrap around for an empty vector.
  explicit FakeGateway(std::vector<Reply> script = {Reply{}})
      : script_(std::move(script)), server_([this](const common::Request& r) { return handle(r); }) {
    // Port 0 lets the system pick a free port, so tests running side by side don't collide.
    // Listening starts before the thread does, so URL() already has the real port when the
    // constructor returns.
    auto listening = server_.Listen("127.0.0.1:0");
    EXPECT_TRUE(listening) << listening.error().message;
    thread_ = std::thread([this] { (void)server_.Serve(); });
  }
  // Stop comes before join because the thread sits inside Serve; joining first would wait for a
  // loop that nobody has told to end.
  ~FakeGateway() {
    server_.Stop();
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(server_.Port()) + "/cmnd-api.php"; }

  // Returns a copy made under the lock, since the handler may append from the server's side while
  // the test is still reading.
  std::vector<common::Request> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // The "action" of each request received, in order.
  std::vector<std::string> Actions() {
    std::vector<std::string> out;
    // Works on a snapshot, so the lock isn't held during parsing. A body that doesn't parse goes
    // on as a null Json instead of being skipped, which keeps positions in the list aligned with
    // the requests.
    for (const auto& r : Requests())
      out.push_back(common::GetString(common::ParseJSON(r.body).value_or(Json()), "action"));
    return out;
  }

 private:
  common::Response handle(const common::Request& request) {
    Reply reply;
    {
      // The lock covers only picking the reply and recording the request. The sleep below stays
      // outside it, so a slow reply doesn't block Requests().
      std::lock_guard lock(mu_);
      // The number of requests seen so far is the index, so this must run before the push_back.
      // With three replies, requests 0, 1 and 2 get their own entry and a fourth gets min(3, 2) =
      // 2, the last one again.
      reply = script_[std::min(requests_.size(), script_.size() - 1)];
      requests_.push_back(request);
    }
    // The delay follows the recording, so a request whose client gave up waiting is still in the
    // record.
    std::this_thread::sleep_for(reply.delay);
    common::Response response;
    response.status = reply.status;
    response.SetHeader("Content-Type", reply.contentType);
    response.body = reply.body;
    return response;
  }

  // The script, mutex and record are declared before the server whose handler uses them, so they
  // are built first and destroyed last.
  std::vector<Reply> script_;
  std::mutex mu_;
  std::vector<common::Request> requests_;
  common::HttpServer server_;
  std::thread thread_;
};

// A raw loopback peer that reads one request per connection and answers it
// with `head`, then holds the connection for `hold` and closes it: a reply
// cut short, or one that stalls after its headers.
class RawPeer {
 public:
  // Binds to a port chosen by the system, reads the number back with getsockname and starts the
  // accept loop only when all the fields are set.
  RawPeer(std::string head, std::chrono::milliseconds hold) : head_(std::move(head)), hold_(hold) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zero-initialising leaves sin_port at 0, which asks the kernel for a free port.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 4);
    thread_ = std::thread([this] {
      // One thread serves the connections in turn, so a second client isn't answered until the
      // hold for the first has passed.
      for (;;) {
        const int c = ::accept(fd_, nullptr, nullptr);
        // accept fails once the destructor has shut the listening socket down, and this is the
        // loop's only way out.
        if (c < 0) return;
        // One recv is enough, as the answer doesn't depend on the request. MSG_NOSIGNAL on the
        // send keeps a client that has already hung up from ending the test process with SIGPIPE.
        char buf[8192];
        (void)::recv(c, buf, sizeof buf, 0);
        (void)::send(c, head_.data(), head_.size(), MSG_NOSIGNAL);
        // With a hold of 0 the client sees the connection end in the middle of the body. With a
        // hold longer than its time limit it sees silence instead.
        std::this_thread::sleep_for(hold_);
        ::close(c);
      }
    });
  }
  // The shutdown wakes a thread blocked in accept, which close alone does not do on Linux. The
  // join may still wait for a hold in progress to run out.
  ~RawPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/cmnd-api.php"; }

 private:
  std::string head_;
  std::chrono::milliseconds hold_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

// A loopback port with nobody listening on it.
std::string closedPortURL() {
  // The socket is bound only to learn a free port number and is closed without ever listening, so
  // a connection to that port is refused.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/cmnd-api.php";
}

TEST(CMNDClientRequest, CarriesActionCredentialsAndParameters) {
  FakeGateway gateway;
  CMNDClient client(gateway.URL(), "admin", "s3cret");
  // Only the requests they send are looked at here.
  std::ignore = client.TestConnection();
  std::ignore = client.makeRequest("checkout", Json{{"room", "1101"}, {"password", "override"}, {"extra", 5}});
  std::ignore = client.SendCheckin({.Room = "1101",
                                    .Guest = "Ann <Lee>",
                                    .CheckinDate = "2025-03-14",
                                    .CheckoutDate = "2025-03-16",
                                    .ReservationID = "r-1",
                                    .Language = "de",
                                    .Sex = "",
                                    .ResStatus = ""});

  const auto requests = gateway.Requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/cmnd-api.php");
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_FALSE(r.Header("X-API-Key").has_value());
  }
  EXPECT_EQ(common::ParseJSON(requests[0].body),
            Json({{"action", "test"}, {"username", "admin"}, {"password", "s3cret"}}));
  EXPECT_EQ(
      common::ParseJSON(requests[1].body),
      Json({{"action", "checkout"}, {"username", "admin"}, {"password", "override"}, {"room", "1101"}, {"extra", 5}}));
  EXPECT_EQ(common::ParseJSON(requests[2].body), Json({{"action", "checkin"},
                                                       {"username", "admin"},
                                                       {"password", "s3cret"},
                                                       {"room", "1101"},
                                                       {"guest", "Ann <Lee>"},
                                                       {"checkin_date", "2025-03-14"},
                                                       {"checkout_date", "2025-03-16"},
                                                       {"reservation_id", "r-1"},
                                                       {"language", "de"},
                                                       {"sex", ""}}));
}

// Success needs status 200 and no boolean false under "success" in a parsed object. A body is
// parsed only if its content type names application/json in lower case and it holds a JSON object;
// otherwise it is passed on as text and only the status decides. So {"success": "false"} with 200
// succeeds, and {"success": true} with 500 fails.
TEST(CMNDClientReply, ShapesEveryKindOfReply) {
  struct Case {
    const char* name;
    Reply reply;
    std::string want;
  };
  const Case kCases[] = {
      {"JSON success",
       {200, "application/json", R"({"success": true, "message": "ok"})"},
       R"({"error":null,"http_code":200,"response":{"message":"ok","success":true},"success":true})"},
      {"JSON refusal keeps the gateway's error",
       {200, "application/json; charset=utf-8", R"({"success": false, "error": "CAS login failed"})"},
       R"({"error":"CAS login failed","http_code":200,"response":{"error":"CAS login failed","success":false},"success":false})"},
      {"error of any type is copied",
       {200, "application/json", R"({"success": false, "error": {"code": 7}})"},
       R"({"error":{"code":7},"http_code":200,"response":{"error":{"code":7},"success":false},"success":false})"},
      {"no success key counts as success",
       {200, "application/json", R"({"message": "queued"})"},
       R"({"error":null,"http_code":200,"response":{"message":"queued"},"success":true})"},
      {"non-boolean success counts as success",
       {200, "application/json", R"({"success": "false"})"},
       R"({"error":null,"http_code":200,"response":{"success":"false"},"success":true})"},
      {"status other than 200 fails despite success",
       {500, "application/json", R"({"success": true})"},
       R"({"error":null,"http_code":500,"response":{"success":true},"success":false})"},
      {"HTML page kept as text",
       {200, "text/html", "<html>hi</html>"},
       R"({"error":null,"http_code":200,"response":"\u003chtml\u003ehi\u003c/html\u003e","success":true})"},
      {"JSON list is text",
       {200, "application/json", "[1, 2]"},
       R"({"error":null,"http_code":200,"response":"[1, 2]","success":true})"},
      {"broken JSON is text",
       {502, "application/json", "{\"success\": tr"},
       R"({"error":null,"http_code":502,"response":"{\"success\": tr","success":false})"},
      {"content type compared case-sensitively",
       {200, "Application/JSON", R"({"success": false})"},
       R"({"error":null,"http_code":200,"response":"{\"success\": false}","success":true})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeGateway gateway({c.reply});
    CMNDClient client(gateway.URL(), "admin", "pw");
    EXPECT_EQ(common::WriteJSON(client.TestConnection()), c.want);
  }
}

TEST(CMNDClientCheckin, RetriesOnceAfterCheckoutWhenOccupied) {
  const Reply ok{200, "application/json", R"({"success": true, "error": null})"};
  const Reply occupied{200, "application/json", R"({"success": false, "error": "Room is OCCUPIED"})"};
  const Reply occupiedLower{200, "application/json", R"({"success": false, "error": "room occupied by guest"})"};
  const Reply otherError{200, "application/json", R"({"success": false, "error": "Unknown room"})"};
  const Reply objectError{200, "application/json", R"({"success": false, "error": {"reason": "occupied"}})"};
  const Reply htmlOccupied{500, "text/html", "Room occupied"};
  struct Case {
    const char* name;
    std::vector<Reply> script;
    std::vector<std::string> wantActions;
    std::size_t wantReplyOf;    // index of the exchange whose result is returned
    GatewayErrorKind wantKind;  // of the returned answer
  };
  using enum GatewayErrorKind;
  const Case kCases[] = {
      {"success at once", {ok}, {"checkin"}, 0, None},
      {"occupied, checkout ok, second checkin returned",
       {occupied, ok, ok},
       {"checkin", "checkout", "checkin"},
       2,
       None},
      {"second checkin failing is returned, no further retry",
       {occupiedLower, ok, occupied},
       {"checkin", "checkout", "checkin"},
       2,
       RoomOccupied},
      {"checkout failing returns the first result", {occupied, otherError}, {"checkin", "checkout"}, 0, RoomOccupied},
      {"other error text: no retry", {otherError}, {"checkin"}, 0, Refused},
      {"error that is an object: no retry", {objectError}, {"checkin"}, 0, Refused},
      {"non-JSON reply mentioning occupied: no retry", {htmlOccupied}, {"checkin"}, 0, Refused},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeGateway gateway(c.script);
    CMNDClient client(gateway.URL(), "admin", "pw");
    const GatewayAnswer answer = client.SendCheckin({.Room = "1101",
                                                     .Guest = "Ann",
                                                     .CheckinDate = "2025-03-14",
                                                     .CheckoutDate = "2025-03-16",
                                                     .ReservationID = "r-1",
                                                     .Language = "en",
                                                     .Sex = "F",
                                                     .ResStatus = ""});
    EXPECT_EQ(answer.Kind, c.wantKind);
    const Json result = answer;

    EXPECT_EQ(gateway.Actions(), c.wantActions);
    const Reply& returned = c.script[std::min(c.wantReplyOf, c.script.size() - 1)];
    EXPECT_EQ(result["http_code"], returned.status);
    if (returned.contentType == "application/json") {
      EXPECT_EQ(result["response"], common::ParseJSON(returned.body).value());
    } else {
      EXPECT_EQ(result["response"], returned.body);
    }
    const auto requests = gateway.Requests();
    if (requests.size() > 1) {
      EXPECT_EQ(common::ParseJSON(requests[1].body),
                Json({{"action", "checkout"}, {"username", "admin"}, {"password", "pw"}, {"room", "1101"}}));
    }
    if (requests.size() > 2) {
      EXPECT_EQ(requests[2].body, requests[0].body) << "the retry repeats the check-in";
    }
  }
}

TEST(CMNDClientTransport, FailuresWithoutAReply) {
  FakeGateway slow({Reply{.delay = 600ms}});
  RawPeer cutShort("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"succ", 0ms);
  RawPeer stalled("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n", 600ms);
  struct Case {
    const char* name;
    std::string url;
    std::string wantErrorPrefix;
    Json wantHTTPCode;
  };
  const Case kCases[] = {
      {"nobody listening", closedPortURL(), "Connection error: ", nullptr},
      {"malformed address", "http://[::1/cmnd-api.php", "Request creation error: ", nullptr},
      {"scheme other than HTTP", "ftp://127.0.0.1:1/cmnd-api.php", "Request creation error: ", nullptr},
      {"no reply within the limit", slow.URL(), "Request timeout", nullptr},
      {"reply cut short", cutShort.URL(), "Read error: ", 200},
      {"reply stalls after its headers", stalled.URL(), "Read error: ", 200},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    CMNDClient client(c.url, "admin", "pw", 200ms);
    const GatewayAnswer answer = client.TestConnection();
    EXPECT_EQ(answer.Kind, GatewayErrorKind::Unreachable);
    const Json result = answer;
    EXPECT_EQ(result["success"], false);
    EXPECT_EQ(result["http_code"], c.wantHTTPCode);
    ASSERT_TRUE(result["error"].is_string()) << common::WriteJSON(result);
    const std::string error = result["error"].get<std::string>();
    EXPECT_TRUE(error.starts_with(c.wantErrorPrefix)) << error;
    if (c.wantErrorPrefix.ends_with(": ")) {
      EXPECT_GT(error.size(), c.wantErrorPrefix.size()) << "the failure is described";
    } else {
      EXPECT_EQ(error, c.wantErrorPrefix);
    }
    EXPECT_FALSE(result.contains("response")) << "no reply body was read";
  }
}

TEST(CMNDClientStatus, ReportsTheTestExchange) {
  FakeGateway gateway({{200, "application/json", R"({"success": true, "message": "pong"})"}});
  CMNDClient up(gateway.URL(), "admin", "pw");
  EXPECT_EQ(up.GetStatus(), Json({{"api_url", gateway.URL()},
                                  {"connected", true},
                                  {"http_code", 200},
                                  {"error", nullptr},
                                  {"response", {{"success", true}, {"message", "pong"}}}}));
  EXPECT_EQ(gateway.Actions(), std::vector<std::string>{"test"});
  // The result is dropped on purpose; only the growth of the record from one to two requests
  // matters.
  up.GetStatus();
  EXPECT_EQ(gateway.Actions().size(), 2u) << "every call asks anew";

  const std::string url = closedPortURL();
  CMNDClient down(url, "admin", "pw");
  const Json status = down.GetStatus();
  EXPECT_EQ(status["api_url"], url);
  EXPECT_EQ(status["connected"], false);
  EXPECT_TRUE(status["http_code"].is_null());
  EXPECT_TRUE(status["response"].is_null());
  EXPECT_TRUE(status["error"].get<std::string>().starts_with("Connection error: "));
  // All five keys are present even without a reply, so "response" is null here, whereas the result
  // of TestConnection leaves that key out.
  EXPECT_EQ(status.size(), 5u);
}

}  // namespace
}  // namespace velmaro::checkinadmin
