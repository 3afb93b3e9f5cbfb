#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/hosted_service.h"

namespace velmaro::app {

// Runs the process's services, each on a thread of its own, and stops them
// in order.
class ServiceHost {
 public:
  using Maker = std::function<std::unique_ptr<common::HostedService>()>;

  // `makers` in start order; a service may call the ones before it while it
  // is being made or served, so it is stopped before them.
  explicit ServiceHost(std::vector<Maker> makers);
  // Stops what still runs (at once) and joins the threads.
  ~ServiceHost();
  ServiceHost(const ServiceHost&) = delete;
  ServiceHost& operator=(const ServiceHost&) = delete;

  // Starts every service on its thread: made, Listen, Serve. A listener that
  // cannot bind, or fails later, ends the process with status 1 and its
  // error text, as a service that cannot serve is no use to the hotel.
  void Start();
  // The orderly stop, last started first, each by `deadline` as far as its
  // work allows. A service still being made is waited for until then.
  void Stop(std::chrono::steady_clock::time_point deadline);

  // Blocks until every service listens (true), or the stop began first
  // (false). A service that cannot listen ends the process instead.
  bool WaitUntilListening();
  // Whether every service is in its serving loop now: made, listening, and
  // its Serve not returned.
  bool AllServing();

 private:
  struct Slot {
    Maker make;
    std::unique_ptr<common::HostedService> service;  // set once made and listening
    bool settled = false;                            // made (or failed to be) and listening
    bool serving = false;                            // in Serve
    std::thread thread;
  };
  void run(Slot& slot);

  std::vector<Slot> slots_;
  std::mutex mu_;
  std::condition_variable settled_;
  bool stopping_ = false;
};

}  // namespace velmaro::app
