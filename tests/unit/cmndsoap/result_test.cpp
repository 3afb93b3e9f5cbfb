/*
 * Runs pairs of HTTP status and reply body through ResultFromReply and checks each field of the
 * CMNDResult that comes back.
 */
#include <string>

#include "cmndsoap/replies.h"

#include <gtest/gtest.h>

namespace velmaro::cmndsoap {
namespace {

TEST(CMNDResultRule, JudgesStatusSuccessMarkerAndErrorElement) {
  struct Case {
    const char* name;
    long status;
    std::string body;
    bool success;
    std::string error;
  };
  // The rows fix the precedence. A status outside 2xx fails whatever the body says; within 2xx a
  // :Success marker wins; without one, a non-empty Error text means refusal, and no readable Error
  // means success. The Error text is reported independently of the verdict, so the third row
  // succeeds and still carries "ignored".
  const Case kCases[] = {
      {"2xx with :Success", 202, "<ns2:HTNG_ResponseRS><ns2:Success/></ns2:HTNG_ResponseRS>", true, ""},
      {"200 refusal with Error", 200, "<Errors><Error>Room not found</Error></Errors>", false, "Room not found"},
      {":Success wins over an Error element", 200, "<ns2:Success/><Error>ignored</Error>", true, "ignored"},
      {"200 with an empty body", 200, "", true, ""},
      {"500 even with :Success", 500, "<ns2:Success/>", false, ""},
      {"500 with Error", 500, "<Error>boom</Error>", false, "boom"},
      {"empty Error element", 200, "<Error></Error>", true, ""},
      {"prefixed Error element is not matched", 200, "<ns:Error>Room occupied</ns:Error>", true, ""},
      {"Error with attributes is not matched", 200, R"(<Error Code="3">Room occupied</Error>)", true, ""},
      {"first Error, shortest text", 200, "<Error>one</Error><Error>two</Error>", false, "one"},
      {"Error text does not cross a line", 200, "<Error>a\nb</Error><Error>c</Error>", false, "c"},
      {"3xx is a failure", 302, "", false, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    CMNDResult result = ResultFromReply(c.status, c.body);
    EXPECT_EQ(result.Success, c.success);
    EXPECT_EQ(result.HTTPCode, c.status);
    EXPECT_EQ(result.Error, c.error);
    // The reply body is kept byte for byte, also on failure, while Messages stays empty for every
    // row.
    EXPECT_EQ(result.Response, c.body);
    EXPECT_TRUE(result.Messages.empty());
  }
}

}  // namespace
}  // namespace velmaro::cmndsoap
