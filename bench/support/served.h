#pragma once

// Small pieces the benches share.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/http_server.h"

namespace velmaro::bench {

// A handler on an ephemeral loopback port, served on its own thread. A bench
// that cannot listen ends with a message.
class Served {
 public:
  explicit Served(common::Handler handler) : server_(std::move(handler)) {
    if (auto listening = server_.Listen("127.0.0.1:0"); !listening) {
      std::fprintf(stderr, "listen: %s\n", listening.error().message.c_str());
      std::exit(1);
    }
    thread_ = std::thread([this] { (void)server_.Serve(); });
  }
  ~Served() {
    server_.Stop();
    thread_.join();
  }
  Served(const Served&) = delete;
  Served& operator=(const Served&) = delete;

  std::string Base() const { return "http://127.0.0.1:" + std::to_string(server_.Port()); }

 private:
  common::HttpServer server_;
  std::thread thread_;
};

inline double MedianMs(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace velmaro::bench
