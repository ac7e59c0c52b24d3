/*
 * Provides the common ground for tests that run a whole conversion in a temporary folder. A test
 * makes a Series, may edit its parameter texts, and hands it to Convert, which writes the source,
 * creates the output folder and runs Travic. Results are then read from that folder and from the
 * messages recorded in ws.
 */
#pragma once
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "analyze/convert.h"
#include "conversion/travic.h"
#include "support/fixture.h"

namespace palomir::test {

// Replaces the first match only. A missing match throws, so a changed fixture cannot leave a test
// running on unedited text.
inline std::string Replaced(std::string s, const std::string& from, const std::string& to) {
  const std::size_t pos = s.find(from);
  if (pos == std::string::npos) throw std::runtime_error("fixture text lacks " + from);
  return s.replace(pos, from.size(), to);
}

// A series under <temp>/series and an empty output folder <temp>/out.
class SeriesTest : public ::testing::Test {
 protected:
  fs::path Out(const std::string& name) const { return dir.path() / "out" / name; }
  std::string OutStr(const std::string& name) const { return Out(name).string(); }
  std::vector<std::string> OutNames() const { return FolderNames(dir.path() / "out"); }

  Series Make(const SeriesShape& shape = {}) const {
    return MakeSeries(dir.path() / "series", shape);
  }

  // Writes the series and converts it to out/scan.img.
  bool Convert(const Series& s, bool split) {
    WriteSeries(s);
    fs::create_directories(dir.path() / "out");
    return static_cast<bool>(Travic(ws, (s.recoFolder / "2dseq").string(),
                                    ChooseOutput(OutStr("scan.img")),
                                    ConvertOptions{split, false}));
  }

  TempDir dir;
  RecordingServices ws;
};

}  // namespace palomir::test
