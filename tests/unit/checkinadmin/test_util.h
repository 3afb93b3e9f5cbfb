/*
 * Short names for the shared test helpers, plus a file reader that returns a marker text on
 * failure, so a comparison fails visibly instead of throwing.
 */
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/clock.h"
#include "common/files.h"
#include "support/fixed_clock.h"
#include "support/temp_dir.h"

namespace velmaro::checkinadmin::testing {

using TempDir = testsupport::TempDir;

using FixedClock = testsupport::FixedClock;

inline std::string ReadAll(const std::string& path) { return common::ReadFile(path).value_or("<unreadable>"); }

}  // namespace velmaro::checkinadmin::testing
