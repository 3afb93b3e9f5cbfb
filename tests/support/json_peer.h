#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/http_server.h"
#include "common/json.h"

namespace velmaro::testsupport {

// A scripted JSON peer on a loopback port (a fake gateway, check-in admin or
// connector): records every request it receives and answers each route with
// its scripted replies in turn, then with the default reply. A route is the
// request path, optionally narrowed by a JSON body's text field (`key`):
// ScriptFor("/cmnd-api.php", "checkin", ...) answers bodies whose "action" is
// "checkin" when the peer was made with key "action".
// One scripted answer of a JsonPeer.
struct PeerReply {
  int status = 200;
  common::Json body = common::Json{{"success", true}};
};

class JsonPeer {
 public:
  using Reply = PeerReply;
  struct Received {
    std::string method;
    std::string path;
    common::Headers headers;
    std::string body;
    common::Json json;  // the body parsed; null when it is not JSON

    std::optional<std::string> Header(std::string_view name) const { return common::FindHeader(headers, name); }
  };

  // `key` names the body field that selects scripted replies ("" for none).
  explicit JsonPeer(std::string key = "", PeerReply fallback = PeerReply())
      : key_(std::move(key)),
        fallback_(std::move(fallback)),
        server_([this](const common::Request& r) { return handle(r); }) {
    auto listening = server_.Listen("127.0.0.1:0");
    EXPECT_TRUE(listening.has_value());
    thread_ = std::thread([this] { (void)server_.Serve(); });
  }
  ~JsonPeer() {
    server_.Stop();
    thread_.join();
  }
  JsonPeer(const JsonPeer&) = delete;
  JsonPeer& operator=(const JsonPeer&) = delete;

  // "http://127.0.0.1:<port>" followed by `path`.
  std::string URL(std::string_view path = "") const {
    return "http://127.0.0.1:" + std::to_string(server_.Port()) + std::string(path);
  }

  // Queues a reply for requests to `path` whose body field `key` is `value`
  // (any body when `value` is empty).
  void Script(const std::string& path, const std::string& value, Reply reply) {
    std::lock_guard lock(mu_);
    scripted_[{path, value}].push_back(std::move(reply));
  }
  std::vector<Received> Requests() const {
    std::lock_guard lock(mu_);
    return received_;
  }
  // The JSON bodies received, oldest first.
  std::vector<common::Json> Bodies() const {
    std::vector<common::Json> out;
    for (const auto& r : Requests()) out.push_back(r.json);
    return out;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    received_.clear();
    scripted_.clear();
  }

 private:
  common::Response handle(const common::Request& r) {
    std::lock_guard lock(mu_);
    common::Json json = common::ParseJSON(r.body).value_or(common::Json());
    const std::string value = key_.empty() ? std::string() : common::GetString(json, key_);
    received_.push_back(Received{r.method, r.path, r.headers, r.body, json});
    Reply reply = fallback_;
    for (const auto& route : {std::pair{r.path, value}, std::pair{r.path, std::string()}}) {
      auto it = scripted_.find(route);
      if (it == scripted_.end() || it->second.empty()) continue;
      reply = std::move(it->second.front());
      it->second.pop_front();
      break;
    }
    return common::Response::JSON(reply.status, reply.body);
  }

  std::string key_;
  Reply fallback_;
  mutable std::mutex mu_;
  std::vector<Received> received_;
  std::map<std::pair<std::string, std::string>, std::deque<Reply>> scripted_;
  common::HttpServer server_;
  std::thread thread_;
};

}  // namespace velmaro::testsupport
