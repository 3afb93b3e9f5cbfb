#pragma once

#include <chrono>
#include <string>

#include "common/http_client.h"

namespace velmaro::checkinadmin {

inline constexpr std::chrono::milliseconds kHotelNameTimeout{5'000};

// The check-in admin's client of the Mews connector's internal API.
class ConnectorClient {
 public:
  // `baseURL` is the connector's address ("http://127.0.0.1:5001"); empty
  // means there is no connector to ask.
  explicit ConnectorClient(std::string baseURL, std::chrono::milliseconds timeout = kHotelNameTimeout);

  // The hotel's name: GET <baseURL>/internal/hotel-name within the timeout,
  // the reply's "hotel_name" text. Any failure (or an empty address) gives "".
  std::string FetchHotelName();

 private:
  std::string baseURL_;
  common::HttpClient client_;
};

}  // namespace velmaro::checkinadmin
