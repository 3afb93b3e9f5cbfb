#include "cmndsoap/soap.h"

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/xml.h"

#include <fmt/format.h>

namespace velmaro::cmndsoap {
namespace {

// A document template: fixed text with {{Field}} placeholders naming fields
// of one data record. Parsed once; executing it only concatenates, so the
// shared templates are safe to use from every request thread.
class Template {
 public:
  template <std::size_t N>
  Template(std::string_view name, std::string text, const std::array<std::string_view, N>& fields)
      : text_(std::move(text)), fieldCount_(N) {
    std::size_t pos = 0;
    while (true) {
      std::size_t open = text_.find("{{", pos);
      if (open == std::string::npos) {
        pieces_.push_back({pos, text_.size() - pos, -1});
        break;
      }
      std::size_t close = text_.find("}}", open);
      if (close == std::string::npos) {
        throw std::logic_error(fmt::format("template {}: unclosed placeholder", name));
      }
      std::string_view field(text_.data() + open + 2, close - open - 2);
      int index = -1;
      for (std::size_t i = 0; i < N; ++i) {
        if (fields[i] == field) index = static_cast<int>(i);
      }
      if (index < 0) throw std::logic_error(fmt::format("template {}: unknown field {}", name, field));
      pieces_.push_back({pos, open - pos, index});
      pos = close + 2;
    }
  }

  template <std::size_t N>
  std::string Execute(const std::array<std::string_view, N>& values) const {
    if (N != fieldCount_) throw std::logic_error("template executed with the wrong record");
    std::string out;
    out.reserve(text_.size() + 256);
    for (const Piece& piece : pieces_) {
      out.append(text_, piece.offset, piece.length);
      if (piece.field >= 0) out += common::EscapeXML(values[static_cast<std::size_t>(piece.field)]);
    }
    return out;
  }

 private:
  // Literal text_[offset, offset+length), then the field's value (if any).
  struct Piece {
    std::size_t offset;
    std::size_t length;
    int field;
  };
  std::string text_;
  std::size_t fieldCount_;
  std::vector<Piece> pieces_;
};

// Every outgoing document shares this envelope; the message element sits in
// soap:Body at two levels of four blanks. No line feed after the last line.
constexpr std::string_view kEnvelopeHead = R"(<?xml version="1.0" encoding="UTF-8"?>
<soap:Envelope xmlns:soap="http://schemas.xmlsoap.org/soap/envelope/">
    <soap:Header>
        <HTNGHeader xmlns="http://htng.org/2.0/Header/">
            <From>
                <systemId>PMS</systemId>
                <systemVersion>1.0.0</systemVersion>
            </From>
        </HTNGHeader>
    </soap:Header>
    <soap:Body>
)";
constexpr std::string_view kEnvelopeTail = R"(
    </soap:Body>
</soap:Envelope>)";

std::string envelope(std::string_view message) {
  return std::string(kEnvelopeHead) + std::string(message) + std::string(kEnvelopeTail);
}

constexpr std::string_view kCheckInMessage = R"(        <HTNG_HotelCheckInNotifRQ
            EchoToken="{{EchoToken}}"
            TimeStamp="{{Timestamp}}"
            Version="2.0"
            Target="Production"
            xmlns="http://htng.org/2011B"
            xmlns:ota="http://www.opentravel.org/OTA/2003/05">
            <PropertyInfo ChainCode="" HotelName="Hotel" HotelCode="HOTEL01"/>
            <Room RoomID="{{RoomID}}"></Room>
            <HotelReservations>
                <ota:HotelReservation ResStatus="{{ResStatus}}" RoomStayReservation="true">
                    <ota:UniqueID Type="14" ID="{{ReservationID}}"/>
                    <ota:RoomStays>
                        <ota:RoomStay>
                            <ota:TimeSpan Start="{{CheckInDate}}" End="{{CheckOutDate}}"/>
                        </ota:RoomStay>
                    </ota:RoomStays>
                    <ota:ResGuests>
                        <ota:ResGuest>
                            <ota:Profiles>
                                <ota:ProfileInfo>
                                    <ota:UniqueID Type="1" ID="{{ReservationID}}"/>
                                    <ota:Profile ProfileType="1">
                                        <ota:Customer Language="{{Language}}">
                                            <ota:PersonName>
                                                <ota:NamePrefix>{{NamePrefix}}</ota:NamePrefix>
                                                <ota:GivenName>{{GuestName}}</ota:GivenName>
                                                <ota:Surname></ota:Surname>
                                            </ota:PersonName>
                                        </ota:Customer>
                                    </ota:Profile>
                                </ota:ProfileInfo>
                            </ota:Profiles>
                        </ota:ResGuest>
                    </ota:ResGuests>
                </ota:HotelReservation>
            </HotelReservations>
        </HTNG_HotelCheckInNotifRQ>)";

constexpr std::string_view kCheckOutMessage = R"(        <HTNG_HotelCheckOutNotifRQ
            EchoToken="{{EchoToken}}"
            TimeStamp="{{Timestamp}}"
            Version="2.0"
            Target="Production"
            xmlns="http://htng.org/2011B">
            <PropertyInfo ChainCode="" HotelName="Hotel" HotelCode="HOTEL01"/>
            <Room RoomID="{{RoomID}}"></Room>
        </HTNG_HotelCheckOutNotifRQ>)";

// A room move carries no stay dates, and its language, name prefix and
// reservation status are fixed whatever the guest.
constexpr std::string_view kRoomMoveMessage = R"(        <HTNG_HotelRoomMoveNotifRQ
            EchoToken="{{EchoToken}}"
            TimeStamp="{{Timestamp}}"
            Version="2.0"
            Target="Production"
            xmlns="http://htng.org/2011B"
            xmlns:ota="http://www.opentravel.org/OTA/2003/05">
            <PropertyInfo ChainCode="" HotelName="Hotel" HotelCode="HOTEL01"/>
            <SourceRoomInformation>
                <Room RoomID="{{OldRoomID}}"></Room>
            </SourceRoomInformation>
            <DestinationRoomInformation>
                <Room RoomID="{{NewRoomID}}"></Room>
                <HotelReservations>
                    <ota:HotelReservation ResStatus="Checked In">
                        <ota:UniqueID Type="14" ID="{{ReservationID}}"/>
                        <ota:ResGuests>
                            <ota:ResGuest>
                                <ota:Profiles>
                                    <ota:ProfileInfo>
                                        <ota:UniqueID Type="1" ID="{{ReservationID}}"/>
                                        <ota:Profile ProfileType="1">
                                            <ota:Customer Language="en">
                                                <ota:PersonName>
                                                    <ota:NamePrefix>Mr.</ota:NamePrefix>
                                                    <ota:GivenName>{{GuestName}}</ota:GivenName>
                                                    <ota:Surname></ota:Surname>
                                                </ota:PersonName>
                                            </ota:Customer>
                                        </ota:Profile>
                                    </ota:ProfileInfo>
                                </ota:Profiles>
                            </ota:ResGuest>
                        </ota:ResGuests>
                    </ota:HotelReservation>
                </HotelReservations>
            </DestinationRoomInformation>
        </HTNG_HotelRoomMoveNotifRQ>)";

// The gateway's document templates, parsed once on first use and then only
// read. The guest-message and wake-up documents join this table.
struct Templates {
  Template tmplCheckIn{"checkin", envelope(kCheckInMessage), CheckInData::kFields};
  Template tmplCheckOut{"checkout", envelope(kCheckOutMessage), CheckOutData::kFields};
  Template tmplRoomMove{"roommove", envelope(kRoomMoveMessage), RoomMoveData::kFields};
};

const Templates& templates() {
  static const Templates parsed;
  return parsed;
}

}  // namespace

std::string RenderCheckIn(const CheckInData& data) { return templates().tmplCheckIn.Execute(data.Values()); }
std::string RenderCheckOut(const CheckOutData& data) { return templates().tmplCheckOut.Execute(data.Values()); }
std::string RenderRoomMove(const RoomMoveData& data) { return templates().tmplRoomMove.Execute(data.Values()); }

std::string NamePrefixFor(std::string_view sex) { return sex == "Female" ? "Ms." : "Mr."; }

std::string BuildCheckInXML(const std::string& roomID, const std::string& guestName, const std::string& checkInDate,
                            const std::string& checkOutDate, const std::string& reservationID,
                            const std::string& language, const std::string& sex, const std::string& resStatus) {
  return RenderCheckIn({.EchoToken = genEchoToken(),
                        .Timestamp = nowTimestamp(),
                        .RoomID = roomID,
                        .GuestName = guestName,
                        .CheckInDate = checkInDate,
                        .CheckOutDate = checkOutDate,
                        .ReservationID = reservationID,
                        .Language = language,
                        .NamePrefix = NamePrefixFor(sex),
                        .ResStatus = resStatus});
}

std::string BuildCheckOutXML(const std::string& roomID) {
  return RenderCheckOut({.EchoToken = genEchoToken(), .Timestamp = nowTimestamp(), .RoomID = roomID});
}

std::string BuildRoomMoveXML(const std::string& oldRoomID, const std::string& newRoomID, const std::string& guestName,
                             const std::string& reservationID) {
  return RenderRoomMove({.EchoToken = genEchoToken(),
                         .Timestamp = nowTimestamp(),
                         .OldRoomID = oldRoomID,
                         .NewRoomID = newRoomID,
                         .GuestName = guestName,
                         .ReservationID = reservationID});
}

std::string genEchoToken() { return fmt::format("{:x}", common::UnixNanos(common::Now())); }

std::string nowTimestamp() { return common::LocalRFC3339(common::Now()); }

}  // namespace velmaro::cmndsoap
