#pragma once

// Text at the Win32 boundary: UTF-8 inside the program, UTF-16 for the API,
// and the system's own words for an error code.

#ifdef _WIN32

#include <windows.h>

#include <expected>
#include <string>
#include <string_view>

#include "common/error.h"

namespace velmaro::app {

std::wstring widen(std::string_view s);
std::string narrow(std::wstring_view s);
// The system's text for an error code, e.g. "Access is denied.".
std::string errorText(DWORD code);
// "<context>: <errorText(code)>" as an error.
std::unexpected<common::Error> fail(std::string_view context, DWORD code);

}  // namespace velmaro::app

#endif  // _WIN32
