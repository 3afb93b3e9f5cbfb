#pragma once

#include <chrono>
#include <latch>
#include <memory>
#include <string>

#include "checkinadmin/services.h"
#include "common/http_server.h"
#include "config/config.h"

namespace velmaro::checkinadmin {

inline constexpr std::chrono::milliseconds kHotelNameTimeout{5'000};

// The hotel's name from the Mews connector: GET <mewsconnURL>/internal/hotel-name
// within kHotelNameTimeout, the reply's "hotel_name" text. Any failure (or an
// empty address) gives "".
std::string FetchHotelName(const std::string& mewsconnURL);

// The start-up steps before serving: mapping store, hotel name (logged when
// known), activity log, gateway client.
std::unique_ptr<Services> NewServices(const config::Config& cfg);

// The service's route table over `services`, which must outlive the router.
common::Router NewRouter(Services& services);

// Runs the check-in admin: opens its stores, looks up the hotel name, prints
// "[checkin-admin] Starting on <listen>", serves on the calling thread, and
// ends the process with status 1 when the listener fails. Counts `wg` down
// when it returns.
void Start(const config::Config& cfg, std::latch& wg);

}  // namespace velmaro::checkinadmin
