#pragma once
#include <filesystem>
#include <string>

namespace palomir {

// Paths are UTF-8 everywhere inside the program. std::filesystem::path reads a std::string in
// the code page on Windows, which loses or changes every name outside it: paths go to and come
// back from the standard library through these two.
std::filesystem::path PathFromUtf8(const std::string& utf8);
std::string Utf8FromPath(const std::filesystem::path& path);

#ifdef _WIN32
// Windows takes them as UTF-16 at its calls.
std::wstring WidePath(const std::string& utf8);
std::string Utf8FromWide(const std::wstring& wide);
#endif

}  // namespace palomir
