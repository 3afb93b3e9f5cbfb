/*
 * Builds and holds together what the connector's handlers and tasks share. At start-up the Mews
 * client comes first, then one try at the hotel's description, the synced state from disk, the
 * forward client and last the webhook queue, whose callback needs all of these. The enterprise,
 * its zone and the time of the last try share one lock; later callers ask Mews again only while
 * the enterprise id is unknown. Label values are given to a metric family in the order its label
 * names were registered.
 */
#include "mewsconn/services.h"

#include <utility>

#include "common/log.h"
#include "mewsconn/checkin_admin_client.h"
#include "mewsconn/webhook_run.h"

namespace velmaro::mewsconn {

ConnectorMetrics::ConnectorMetrics(common::metrics::Registry& r)
    : mewsCalls(r.AddCounter("velmaro_mews_requests_total",
                             "Exchanges with the Mews Connector API by operation and outcome (ok, error, rate_limited "
                             "for a 429, failed when no answer came).",
                             {"operation", "outcome"})),
      mewsSeconds(r.AddHistogram("velmaro_mews_request_duration_seconds",
                                 "Time of one exchange with the Mews Connector API.", common::metrics::LatencyBuckets(),
                                 {"operation"})),
      forwards(r.AddCounter("velmaro_mewsconn_forwards_total",
                            "Stays forwarded to the check-in admin by kind (checkin, change, repair, checkout) and "
                            "outcome (delivered, refused, failed).",
                            {"kind", "outcome"})),
      reconciliations(r.AddCounter("velmaro_mewsconn_reconciliations_total",
                                   "Reconciliations with Mews by outcome (ok, failed).", {"outcome"})),
      reconcileSeconds(r.AddHistogram("velmaro_mewsconn_reconciliation_duration_seconds",
                                      "Time of one reconciliation, Mews reads and forwards included.",
                                      common::metrics::LatencyBuckets())
                           .With({})),
      lastReconciled(r.AddGauge("velmaro_mewsconn_last_reconciliation_success_timestamp_seconds",
                                "Unix time of the last reconciliation that read Mews whole; 0 before the first.")
                         .With({})),
      tracked(r.AddGauge("velmaro_mewsconn_stays_tracked", "Checked-in stays whose TV the connector has greeted.")
                  .With({})),
      queued(r.AddGauge("velmaro_mewsconn_webhook_queue_depth", "Reservations named by webhooks and not looked at yet.")
                 .With({})) {
  // Both outcomes are asked for up front and the results dropped, so the two series exist before
  // any reconciliation has ended.
  for (const char* outcome : {"ok", "failed"}) reconciliations.With({outcome});
}

// `metrics` is kept as a plain pointer, here and in the observer below, so it must outlive the
// services; null leaves the client unobserved.
std::unique_ptr<Services> NewServices(const config::Config& cfg, ConnectorMetrics* metrics) {
  auto s = std::make_unique<Services>();
  s->cfg = cfg;
  s->metrics = metrics;
  s->mews = std::make_unique<MewsClient>(cfg);
  if (metrics != nullptr) {
    s->mews->Observe([metrics](std::string_view operation, std::string_view outcome, double seconds) {
      metrics->mewsCalls.With({std::string(operation), std::string(outcome)}).Inc();
      metrics->mewsSeconds.With({std::string(operation)}).Observe(seconds);
    });
  }
  {
    // Nothing else can reach `s` yet, so holding the lock across the exchange with Mews keeps
    // nobody waiting; SetEnterprise requires it.
    common::Locked lock(s->enterpriseMu);
    if (!s->mews->Configured()) {
      common::Logf(
          "[mewsconn] Not configured: no Mews request is made until mewsconn.mews_client_token and "
          "mewsconn.mews_access_token are set");
    } else if (auto enterprise = s->mews->GetConfiguration()) {
      // Copied before the next line moves the enterprise away.
      s->hotelName = enterprise->Name;
      SetEnterprise(*s, std::move(*enterprise));
    } else if (enterprise.error().noEnterprise) {
      common::LogLine("[mewsconn] Mews configuration missing Enterprise field");
    } else {
      common::Logf("[mewsconn] Failed to get Mews configuration: {}", enterprise.error().error.message);
    }
    // Stamped whatever the outcome, so after a failed start KnownEnterprise lets a minute pass
    // before it asks again.
    s->enterpriseAsked = std::chrono::steady_clock::now();
  }
  s->state = std::make_unique<SyncedState>(cfg.SyncedStateFile());
  s->state->loadFromDisk();
  {
    common::Locked lock(*s->state);
    common::Logf("[mewsconn] Loaded {} synced reservations from state file", s->state->Len());
  }
  s->forwards = std::make_unique<common::HttpClient>(ForwardClientOptions());
  // The raw pointer stays good when the unique_ptr is returned, since the object itself does not
  // move.
  s->webhookQueue = std::make_unique<WebhookQueue>(
      [raw = s.get()](const std::vector<std::string>& ids) { processWebhookReservations(*raw, ids); });
  return s;
}

// Returns a copy, which may still have an empty id. With a last try at 12:00:00, a call at
// 12:00:59 gets the unknown enterprise at once and one at 12:01:00 asks Mews.
Enterprise KnownEnterprise(Services& s) {
  {
    common::Locked lock(s.enterpriseMu);
    const auto now = std::chrono::steady_clock::now();
    if (!s.enterprise.ID.empty() || !s.mews->Configured() || now - s.enterpriseAsked < std::chrono::minutes(1)) {
      return s.enterprise;
    }
    // Set before the lock is released, so callers arriving during the exchange see a fresh try and
    // return instead of asking too.
    s.enterpriseAsked = now;
  }
  // Asked with no lock held: the webhook intake reads the enterprise on the
  // I/O thread, and Mews may take its time.
  auto enterprise = s.mews->GetConfiguration();
  common::Locked lock(s.enterpriseMu);
  if (enterprise) {
    SetEnterprise(s, std::move(*enterprise));
  } else {
    common::Logf("[mewsconn] Failed to get Mews configuration: {}", enterprise.error().error.message);
  }
  return s.enterprise;
}

common::TimeZone HotelZone(Services& s) {
  common::Locked lock(s.enterpriseMu);
  return s.zone;
}

void SetEnterprise(Services& s, Enterprise enterprise) {
  // The zone is looked up before the enterprise is moved, and both change under the caller's lock,
  // so readers never pair one hotel with another's zone.
  if (auto zone = common::TimeZone::Find(enterprise.TimeZone)) {
    s.zone = std::move(*zone);
  } else {
    common::Logf("[mewsconn] Unknown hotel time zone \"{}\"; dates are taken in UTC",
                 common::EscapeForLog(enterprise.TimeZone));
    s.zone = common::TimeZone::UTC();
  }
  s.enterprise = std::move(enterprise);
}

common::Response writeJSON(int status, const common::Json& value) { return common::Response::JSON(status, value); }

common::Response errorReply(int status, std::string_view message) {
  return writeJSON(status, common::Json{{"error", message}});
}

}  // namespace velmaro::mewsconn
