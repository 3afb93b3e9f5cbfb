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
struct ReconcileOutcome {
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
// reservations that TVs show but nobody tracks, their state in Mews; then
// forwards what PlanSync decides. Takes `s.syncMu` for the whole run. A
// check-out of more than a fifth of the tracked stays (and more than five)
// waits for the next run to confirm it. Fails (touching neither the state
// nor the check-in admin) when the rooms or the reservations cannot be read,
// after logging "[mewsconn] Error fetching resources: ..." or "...
// reservations: ...".
[[nodiscard]] common::Result<ReconcileOutcome> Reconcile(Services& s);

// The thread that runs reconciliations: every `interval` (none when zero),
// and whenever the board asks for one. Logs one summary line for a timed
// run that forwarded or failed something and nothing for a quiet run. One
// reconciliation at a time; a request made while one runs gets the next.
class BackgroundReconciler {
 public:
  using Outcome = common::Result<ReconcileOutcome>;

  BackgroundReconciler(Services& services, std::chrono::seconds interval);
  // Stop, then the thread's end.
  ~BackgroundReconciler();
  BackgroundReconciler(const BackgroundReconciler&) = delete;
  BackgroundReconciler& operator=(const BackgroundReconciler&) = delete;

  // Asks for a run that begins after this call; its ticket. 0 once stopped.
  std::uint64_t Ask();
  // The outcome of the run that took the ticket (or a later one) once it
  // ended, or nullopt when `deadline` came first or the reconciler stopped.
  std::optional<Outcome> Wait(std::uint64_t ticket, std::chrono::steady_clock::time_point deadline);
  // No new runs; a run under way finishes first. Waiters are let go.
  void Stop();
  bool Stopped();

 private:
  void run();

  Services& services_;
  std::chrono::seconds interval_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable done_;
  bool stopping_ = false;
  std::uint64_t asked_ = 0;     // tickets handed out
  std::uint64_t finished_ = 0;  // the last ticket a finished run took
  std::optional<Outcome> last_;
  std::thread thread_;
};

// How long the board waits for its own run while Mews keeps the connector
// waiting, before it answers from the last completed one.
inline constexpr std::chrono::milliseconds kBoardPatience{1000};

}  // namespace velmaro::mewsconn
