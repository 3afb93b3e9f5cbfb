#pragma once

#include "common/error.h"
#include "common/http_server.h"
#include "common/json.h"
#include "mewsconn/services.h"

namespace velmaro::mewsconn {

// What one reconciliation did, and the room list it read on the way.
struct ReconcileOutcome {
  // {"occupied", "rooms", "synced_count", "timestamp", "total", "vacant"}
  common::OrderedJson reply;
  int checkins = 0;   // new check-ins forwarded successfully
  int changes = 0;    // guest changes forwarded successfully
  int checkouts = 0;  // check-outs forwarded successfully
  int failed = 0;     // forwards the check-in admin did not take
  // Customers could not be read: check-ins and changes were left for a later run.
  bool customersMissing = false;

  bool Quiet() const { return checkins + changes + checkouts + failed == 0 && !customersMissing; }
};

// Compares Mews's checked-in reservations with the synced state and forwards
// what differs: check-outs first, then new check-ins and guest changes. Every
// room of the hotel, every page of every listing. The synced state's lock is
// held from comparison to save and released before forwarding. When the
// customers cannot be read, check-outs are still forwarded but no check-in or
// change is built on the missing data: those stays stay as they are in the
// state, and a later run that reads the customers picks them up.
// Fails (touching neither the state nor the check-in admin) when the rooms
// or the reservations cannot be read, after logging "[mewsconn] Error
// fetching resources: ..." or "... reservations: ...".
common::Result<ReconcileOutcome> Reconcile(Services& s);

// GET "/api/rooms/status": Reconcile, then 200 with its reply, or 500
// {"error": text} when Mews could not be read.
common::Response handleRoomStatus(const common::Request& request, Services& s);

}  // namespace velmaro::mewsconn
