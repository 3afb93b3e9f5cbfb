#pragma once

#include <optional>
#include <string>

#include "mewsconn/services.h"
#include "mewsconn/sync_core.h"

namespace velmaro::mewsconn {

// What one run did.
struct RunTally {
  int checkins = 0;   // new check-ins delivered
  int changes = 0;    // guest changes delivered
  int repairs = 0;    // stays greeted again because their TV did not show them
  int checkouts = 0;  // check-outs delivered
  int adopted = 0;    // recorded without a forward: their TV already showed them
  int failed = 0;     // forwards the check-in admin did not take (tried again next run)
  int waiting = 0;    // refused for good before, not offered again yet

  bool Quiet() const { return checkins + changes + repairs + checkouts + adopted + failed == 0; }
};

// What the TVs were last told, per Mews room: the check-in admin's room
// mapping (GET /api/mappings) and the gateway's room state for the mapped
// rooms ("get_all_rooms"). With `fail_on_missing_mapping` off, an unmapped
// room is relayed under its own name, as the check-in admin does. nullopt
// (one log line) when either cannot be read; the runs then compare with the
// connector's own record only.
std::optional<TVView> ReadTVView(const config::Config& cfg, common::HttpClient& client);

// What forwarding a plan takes: the check-in admin's address and key, the
// client of the forwards, the synced state and the figures (null: none).
struct Forwarder {
  const config::Config& cfg;
  common::HttpClient& client;
  SyncedState& state;
  ConnectorMetrics* metrics = nullptr;

  static Forwarder Of(Services& s) { return Forwarder{s.cfg, *s.forwards, *s.state, s.metrics}; }
};

// Forwards the plan (check-outs first, then check-ins and changes, each in
// plan order) and records each delivered step in the synced state, and each
// adopted stay; a stay the check-in admin refused for good is remembered in
// `refused`. Saves the state once at the end when anything changed. The
// caller holds the services' `syncMu`, which guards `refused`, for the whole
// run.
RunTally CarryOut(const Forwarder& to, RefusedStays& refused, const SyncPlan& plan, SteadyTime now) EXCLUDES(to.state);

}  // namespace velmaro::mewsconn
