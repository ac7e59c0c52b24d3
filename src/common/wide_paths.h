#pragma once
#ifdef _WIN32
#include <string>

namespace palomir {

// Paths are UTF-8 everywhere inside the program; Windows takes them as UTF-16 at its calls.
std::wstring WidePath(const std::string& utf8);
std::string Utf8FromWide(const std::wstring& wide);

}  // namespace palomir
#endif
