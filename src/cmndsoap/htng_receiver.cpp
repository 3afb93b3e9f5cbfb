#include "cmndsoap/htng_receiver.h"

#include <string>

#include "cmndsoap/soap.h"
#include "common/xml.h"

#include <fmt/format.h>

namespace velmaro::cmndsoap {

// For now every message gets the generic HTNG success reply; CMND only needs
// an acknowledgement to stop re-sending.
common::Response handleHTNG(const common::Request& /*request*/, const config::Config& /*cfg*/) {
  std::string document = fmt::format(R"(<?xml version="1.0" encoding="UTF-8"?>
<soap:Envelope xmlns:soap="http://schemas.xmlsoap.org/soap/envelope/">
    <soap:Header>
        <HTNGHeader xmlns="http://htng.org/2.0/Header/">
            <From>
                <systemId>PMS</systemId>
            </From>
            <InterfaceVersion>1.0.0</InterfaceVersion>
        </HTNGHeader>
    </soap:Header>
    <soap:Body>
        <HTNG_ResponseRS
            xmlns="http://htng.org/2011B"
            EchoToken="{}"
            TimeStamp="{}"
            Version="2.0">
            <Success/>
        </HTNG_ResponseRS>
    </soap:Body>
</soap:Envelope>)",
                                     common::EscapeXML("ECHO-" + genEchoToken()), common::EscapeXML(nowTimestamp()));
  return common::Response::Text(200, std::move(document), "text/xml; charset=utf-8");
}

}  // namespace velmaro::cmndsoap
