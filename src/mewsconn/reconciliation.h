#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

#include "common/error.h"
#include "common/json.h"
#include "mewsconn/services.h"
#include "mewsconn/sync.h"

namespace velmaro::mewsconn {

// What one reconciliation did, and the room list it read on the way.
struct [[nodiscard]] ReconcileOutcome {
  // {"occupied", "rooms", "synced_count", "timestamp", "total", "vacant"}
  common::OrderedJson reply;
  RunTally tally;
  // Checked-in stays whose room or guest could not be read: left to a later run.
  int incomplete = 0;
  bool customersMissing = false;  // the customers could not be read at all
  bool held = false;              // a mass check-out waits for the next run to confirm it

  bool Quiet() const { return tally.Quiet() && incomplete == 0 && !held; }
};

// One reconciliation: reads every room, every checked-in stay and their
// guests from Mews, what the TVs were last told (ReadTVView) and, for
// reservations that TVs show but nobody tracks or tracked ones the listing
// left out, their state in Mews; then forwards what PlanSync decides. Reads
// with no lock held and takes `s.syncMu` from the decision to the last
// forward; a run that began later and acted first sends it back to read
// again (three tries at most; the last one then forwards nothing). A
// check-out of more than a fifth of the tracked stays (and more than five)
// waits for the next run to confirm it. Fails (touching neither the state
// nor the check-in admin) when the rooms or the reservations cannot be read,
// after logging "[mewsconn] Error fetching resources: ..." or "...
// reservations: ...".
[[nodiscard]] common::Result<ReconcileOutcome> Reconcile(Services& s);

// Runs a reconciliation every `interval` on a thread of its own until
// destroyed; logs one summary line for a run that forwarded or failed
// something and nothing for a quiet run.
class BackgroundReconciler {
 public:
  BackgroundReconciler(Services& services, std::chrono::seconds interval);
  ~BackgroundReconciler();
  BackgroundReconciler(const BackgroundReconciler&) = delete;
  BackgroundReconciler& operator=(const BackgroundReconciler&) = delete;

 private:
  void run();

  Services& services_;
  std::chrono::seconds interval_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace velmaro::mewsconn
