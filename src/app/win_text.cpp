/*
 * Converts text between UTF-8 and UTF-16 and words Win32 error codes as errors. Both conversions
 * call the API twice, first for the length and then to fill a string of that size.
 */
#ifdef _WIN32

#include "app/win_text.h"

namespace velmaro::app {

std::wstring widen(std::string_view s) {
  // The API rejects a length of 0 as an invalid parameter, so empty text is answered here.
  if (s.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view s) {
  if (s.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string errorText(DWORD code) {
  wchar_t* buffer = nullptr;
  // With ALLOCATE_BUFFER the API writes a pointer to its own buffer, hence the cast.
  // IGNORE_INSERTS leaves placeholders such as %1 in the text, as no arguments are passed.
  DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
      MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  // Also taken when the system has no US English text for the code.
  if (n == 0 || buffer == nullptr) return "winapi error #" + std::to_string(code);
  std::wstring text(buffer, n);
  ::LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r')) text.pop_back();
  return narrow(text);
}

std::unexpected<common::Error> fail(std::string_view context, DWORD code) {
  return common::Fail(std::string(context) + ": " + errorText(code));
}

}  // namespace velmaro::app

#endif  // _WIN32
