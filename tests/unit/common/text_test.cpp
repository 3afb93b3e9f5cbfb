#include "common/text.h"

#include <gtest/gtest.h>

namespace velmaro::common {
namespace {

TEST(Text, TrimCaseAndHex) {
  EXPECT_EQ(TrimSpace("  \tST-1-abc\r\n"), "ST-1-abc");
  EXPECT_EQ(TrimSpace(" \n "), "");
  EXPECT_EQ(TrimSpace("a b"), "a b");
  EXPECT_EQ(ToLowerASCII("Room IS Occupied \xC3\x84"), "room is occupied \xC3\x84");
  EXPECT_TRUE(EqualFoldASCII("Content-Length", "content-length"));
  EXPECT_FALSE(EqualFoldASCII("Content-Length", "Content-Lengt"));
  EXPECT_EQ(HexDigitValue('f'), 15);
  EXPECT_EQ(HexDigitValue('A'), 10);
  EXPECT_EQ(HexDigitValue('g'), -1);
}

}  // namespace
}  // namespace velmaro::common
