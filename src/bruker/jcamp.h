#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/fileio.h"

namespace palomir {

// A parameter file that does not read as one: the text names the file, the line and what is
// wrong. This series' input is bad (see common/errors.h).
class JcampError : public InputError {
 public:
  using InputError::InputError;
};

// One value item: a word or number, a <string> (without its brackets), or a (struct) of fields.
struct JcampItem {
  enum class Kind { Atom, String, Struct };
  Kind kind = Kind::Atom;
  std::string text;
  std::vector<JcampItem> fields;
};

// One record as written: "##$KEY=value" (a parameter) or "##KEY=value" (a label such as TITLE).
struct JcampParam {
  std::string key;
  bool isParameter = false;          // written with "##$"
  std::vector<std::uint64_t> shape;  // "( 3, 9 )"; empty when the value has none
  std::string text;                  // the value after the shape, lines joined, comments out
  int line = 0;                      // where the record starts
};

// Parameter text of the scanner's kind (visu_pars, method, acqp, reco): a title line, records,
// array shapes with their values on the following lines, <strings> that may run over lines,
// (structs), @N*(v) run lengths, CR LF or LF, $$ comments. Records are split when the file is
// read; values are parsed when asked for, each within its own bounds.
class JcampFile {
 public:
  static constexpr std::uint64_t kMaxFileBytes = 64ull << 20;
  static constexpr std::size_t kMaxValueBytes = 8u << 20;
  static constexpr std::size_t kMaxNumbers = 1u << 20;  // after run-length expansion
  static constexpr std::size_t kMaxItems = 1u << 16;

  // name is what messages call the file ("visu_pars").
  static JcampFile Parse(std::string_view text, const std::string& name);  // JcampError
  // A regular file of at most kMaxFileBytes; FileError when it cannot be read.
  static JcampFile Read(const std::string& path, const std::string& name);

  const std::string& name() const { return name_; }
  // The first record of that key, "$" not included; nullptr when absent.
  const JcampParam* Find(std::string_view key) const;
  bool Has(std::string_view key) const { return Find(key) != nullptr; }

  // Typed values of a present key; nullopt when the key is absent. A value that is not of the
  // asked kind throws JcampError naming the file, the key and its line.
  std::optional<std::vector<double>> Numbers(std::string_view key) const;
  std::optional<std::vector<JcampItem>> Items(std::string_view key) const;
  // A value that is one word or one string.
  std::optional<std::string> Text(std::string_view key) const;

  // The error a caller raises about a present key's value ("visu_pars line 12: KEY: what").
  [[noreturn]] void Fail(const JcampParam& param, const std::string& what) const;

 private:
  std::string name_;
  std::vector<JcampParam> params_;
};

// The text of a value that only describes: "" when there is no file, the key is absent or its
// value is not one word or string (nothing is thrown).
std::string TextIfReadable(const JcampFile* file, std::string_view key);

// The value parsers on their own, for values met outside a file; what names the value in
// messages.
std::vector<double> ParseJcampNumbers(std::string_view text, std::size_t maxCount,
                                      const std::string& what);
std::vector<JcampItem> ParseJcampItems(std::string_view text, std::size_t maxCount,
                                       const std::string& what);

}  // namespace palomir
