// Who may read the configuration and the data directory: the decision over an
// access list, and (built for Windows) the access lists -install applies as
// Windows itself reads them back.

#include "app/access.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velmaro::app {
namespace {

using Groups = std::vector<std::string>;

TEST(AccessTest, GroupsThatCanRead) {
  struct Case {
    const char* name;
    const char* sddl;
    Groups readers;
  } const kCases[] = {
      {"protected folder", "D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", {}},
      {"protected file", "D:PAI(A;;FA;;;SY)(A;;FA;;;BA)", {}},
      {"as Windows writes full SIDs", "D:PAI(A;OICI;FA;;;S-1-5-18)(A;OICI;FA;;;S-1-5-32-544)", {}},
      {"Program Files default", "D:AI(A;ID;0x1200a9;;;BU)(A;ID;FA;;;BA)(A;ID;FA;;;SY)", {"Users"}},
      {"users by SID, read as hex", "D:(A;;0x1;;;S-1-5-32-545)", {"Users"}},
      {"authenticated users modify", "D:(A;OICIID;0x1301bf;;;AU)", {"Authenticated Users"}},
      {"everyone generic read", "D:(A;;GR;;;WD)", {"Everyone"}},
      {"everyone generic all", "D:(A;;GA;;;S-1-1-0)", {"Everyone"}},
      {"file read abbreviation", "D:(A;;FRFX;;;BU)", {"Users"}},
      {"all three, reported in fixed order",
       "D:(A;;FA;;;WD)(A;;FR;;;AU)(A;;GR;;;BU)",
       {"Users", "Authenticated Users", "Everyone"}},
      {"write and execute only", "D:(A;;0x100116;;;BU)(A;;FWFX;;;WD)", {}},
      {"inherit-only entry is for children", "D:(A;OICIIO;GR;;;BU)(A;;FA;;;SY)", {}},
      {"deny before allow", "D:(D;;FR;;;WD)(A;;FA;;;WD)", {}},
      {"allow before deny", "D:(A;;FA;;;WD)(D;;FR;;;WD)", {"Everyone"}},
      {"deny of writing only", "D:(D;;FW;;;BU)(A;;FR;;;BU)", {"Users"}},
      {"audit list after the access list", "D:(A;;FA;;;SY)S:(AU;SA;FR;;;WD)", {}},
      {"owner and group before", "O:BAG:SYD:P(A;;FA;;;BA)", {}},
      {"other groups read", "D:(A;;FA;;;S-1-5-21-1-2-3-1001)(A;;FR;;;IU)", {}},
      {"empty access list: nobody", "D:P", {}},
      {"no access list at all", "D:NO_ACCESS_CONTROL", {"Everyone"}},
      {"no D: part", "O:BAG:SY", {"Everyone"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(GroupsThatCanRead(c.sddl), c.readers) << c.sddl;
  }
}

#ifdef _WIN32
// Windows' own reading of the descriptors -install applies: protected from
// the parent, SYSTEM and Administrators with full control and nobody else,
// the folder's entries inherited by new files and subfolders.
TEST(AccessTest, ProtectedDescriptorsAsWindowsReadsThem) {
  struct Case {
    std::string_view sddl;
    std::string expected;
  } const kCases[] = {
      {kProtectedFolderSddl, "D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"},
      {kProtectedFileSddl, "D:PAI(A;;FA;;;SY)(A;;FA;;;BA)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.sddl);
    auto back = RoundTripSddl(c.sddl);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(*back, c.expected);
    EXPECT_EQ(GroupsThatCanRead(*back), Groups{});
  }
  EXPECT_FALSE(RoundTripSddl("D:(A;;FA;;;no such group)").has_value());
}
#endif

}  // namespace
}  // namespace velmaro::app
