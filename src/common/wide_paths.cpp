/*
 * Converts paths between the program's UTF-8 strings and std::filesystem::path. On POSIX the bytes
 * pass through unchanged; on Windows both directions go through UTF-16.
 */
#include "common/wide_paths.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace palomir {

#ifndef _WIN32

// POSIX names are bytes: the string is the path.
std::filesystem::path PathFromUtf8(const std::string& utf8) {
  return std::filesystem::path(utf8);
}

std::string Utf8FromPath(const std::filesystem::path& path) {
  return path.string();
}

#else

std::filesystem::path PathFromUtf8(const std::string& utf8) {
  return std::filesystem::path(WidePath(utf8));
}

std::string Utf8FromPath(const std::filesystem::path& path) {
  return Utf8FromWide(path.native());
}

std::wstring WidePath(const std::string& utf8) {
  // MultiByteToWideChar reports a length of 0 as an error, so an empty string is answered before
  // the call.
  if (utf8.empty()) return L"";
  // With no output buffer the call only returns the number of UTF-16 units needed. The input
  // length is given, so no terminator is counted, and the second call fills exactly n units.
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), n);
  return wide;
}

std::string Utf8FromWide(const std::wstring& wide) {
  if (wide.empty()) return "";
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr,
                                    0, nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), utf8.data(), n,
                      nullptr, nullptr);
  return utf8;
}

#endif

}  // namespace palomir
