#include "bruker/bruker_params.h"

#include <cfloat>
#include <cmath>
#include <filesystem>
#include <set>
#include <system_error>
#include <vector>

#include "analyze/convert.h"
#include "common/fileio.h"
#include "common/numbers.h"
#include "common/paths.h"
#include "common/window_services.h"

namespace palomir {

// ---------------------------------------------------------------------------------------------
// ParamFile

void ParamFile::Open(const std::string& path) {
  InFile in(path);
  data_ = in.ReadAll();
  in.Close();
  pos_ = 0;
  open_ = true;
}

void ParamFile::OpenText(std::string bytes) {
  data_ = std::move(bytes);
  pos_ = 0;
  open_ = true;
}

void ParamFile::Close() {
  data_.clear();
  pos_ = 0;
  open_ = false;
}

bool ParamFile::AtEnd() const {
  return pos_ >= data_.size() || data_[pos_] == 26;
}

// ---------------------------------------------------------------------------------------------
// Finding study files

namespace {

bool IsRootFolder(const std::string& folder) {
#ifdef _WIN32
  return folder.size() <= 3 && !folder.empty() && IsPathSeparator(folder.back());
#else
  return folder == "/";
#endif
}

// The parent of a folder that ends in a separator, or empty when there is none.
std::string ParentFolder(std::string folder) {
  if (folder.empty()) return folder;
  folder.pop_back();
  while (!folder.empty() && !IsPathSeparator(folder.back())) folder.pop_back();
  return folder;
}

}  // namespace

std::string FindStudyFile(WindowServices& ws, const std::string& StartFolder,
                          const std::string& Name, bool Report) {
  // Upward, to the file-system root.
  for (std::string f = StartFolder;;) {
    if (FileExists(f + Name)) return f + Name;
    if (f.empty() || IsRootFolder(f)) break;
    f = ParentFolder(f);
    if (f.empty()) break;
  }
  // Downward through the first visible subfolder of every level. A folder seen before (through
  // a link back up the tree) ends the walk instead of looping for ever.
  std::set<std::filesystem::path> seen;
  for (std::string f = StartFolder;;) {
    const auto subfolders = ListSubfolders(f);
    if (subfolders.empty()) break;
    f += subfolders.front() + PathSeparator();
    std::error_code ec;
    const auto canonical = std::filesystem::canonical(f, ec);
    if (ec || !seen.insert(canonical).second) break;
    if (FileExists(f + Name)) return f + Name;
  }
  if (Report)
    ws.ShowMessage("Travic error: Unable to find the file named '" + Name + "' in the path " +
                   StartFolder);
  return "";
}

// ---------------------------------------------------------------------------------------------
// Parameter lines

bool IsKeptChar(unsigned char c) {
  return c == ' ' || c == '+' || c == '-' || c == '.' || c == '/' || (c >= '0' && c <= '9') ||
         c == '=' || c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

namespace {

unsigned char ToUpperAscii(unsigned char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 'a' + 'A') : c;
}

// No reader takes more values than this from one line or one list, so a longer run-length group
// is cut here rather than blown up in memory.
constexpr std::uint64_t kMaxRepeat = kValueTableSize;

// Newer scanner software writes N equal values as @N*(value). Called just after the '@': on a
// well-formed group consumes it and gives N and the value text; otherwise leaves the position.
bool ReadRepeatGroup(ParamFile& file, std::uint64_t& count, std::string& value) {
  const std::size_t start = file.Position();
  count = 0;
  int digits = 0;
  while (!file.AtEnd() && file.Peek() >= '0' && file.Peek() <= '9') {
    const unsigned d = file.Get() - '0';
    if (count < kMaxRepeat) count = count * 10 + d;
    ++digits;
  }
  if (count > kMaxRepeat) count = kMaxRepeat;
  bool ok = digits > 0 && !file.AtEnd() && file.Get() == '*' && !file.AtEnd() && file.Get() == '(';
  value.clear();
  while (ok) {
    if (file.AtEnd()) {
      ok = false;
      break;
    }
    const unsigned char c = file.Get();
    if (c == ')') break;
    if (c == '\r' || c == '\n') {
      ok = false;
      break;
    }
    value += static_cast<char>(c);
  }
  if (!ok) file.SetPosition(start);
  return ok;
}

}  // namespace

std::string ReadParamLine(ParamFile& file) {
  std::string line;
  while (!file.AtEnd()) {
    const unsigned char c = file.Get();
    if (c == '\r') {
      if (!file.AtEnd() && file.Peek() == '\n') file.Get();  // CR LF ends one line
      return line;
    }
    if (c == '\n') return line;
    std::uint64_t count;
    std::string value;
    if (c == '@' && ReadRepeatGroup(file, count, value)) {
      std::string kept;
      for (unsigned char v : value)
        if (IsKeptChar(v)) kept += static_cast<char>(ToUpperAscii(v));
      for (std::uint64_t i = 0; i < count; ++i) line += (i ? " " : "") + kept;
      continue;
    }
    if (IsKeptChar(c)) line += static_cast<char>(ToUpperAscii(c));
  }
  return line;
}

bool IsNumberChar(unsigned char c) {
  return c == '+' || c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 'E' || c == 'e';
}

bool StartsWith(const std::string& Line, const std::string& Key) {
  return Line.size() >= Key.size() && Line.compare(0, Key.size(), Key) == 0;
}

void ValueAfterEquals(std::string& Line) {
  const std::size_t eq = Line.rfind('=');
  if (eq != std::string::npos) Line = Line.substr(eq + 1);
}

Float3 ParseFloat3(WindowServices& ws, const std::string& Text) {
  Float3 out;
  float* slots[3] = {&out.A, &out.B, &out.C};
  int filled = 0;
  std::string token;
  auto take = [&]() {  // false ends parsing
    if (token.empty()) return true;
    const auto v = ParseValueToken(token);
    if (!v || std::fabs(*v) > FLT_MAX) {
      ws.ShowMessage("Unable to convert the string " + token + " to a number");
      return false;
    }
    *slots[filled++] = static_cast<float>(*v);
    token.clear();
    return true;
  };
  for (std::size_t i = 0; i <= Text.size() && filled < 3; ++i) {
    const char c = i < Text.size() ? Text[i] : ' ';
    if (c == ' ' || c == '/') {
      if (!take()) break;
    } else if (c == '-' || c == '.' || (c >= '0' && c <= '9')) {
      token += c;
    }
  }
  return out;
}

Int3 ParseInt3(WindowServices& ws, const std::string& Text) {
  const Float3 f = ParseFloat3(ws, Text);
  return {RoundToInt16(f.A), RoundToInt16(f.B), RoundToInt16(f.C)};
}

bool ReadNumberList(ParamFile& file, TValueTable& table, int Count) {
  if (Count > kValueTableSize) Count = kValueTableSize;
  int n = 0;
  std::string token;
  auto store = [&](const std::string& text) {
    const auto v = ParseListToken(text);
    if (!v) throw RunError("'" + text + "' is not a valid floating point value");
    table[++n] = *v;
  };
  unsigned char previous = ' ';
  while (n < Count && !file.AtEnd()) {
    const unsigned char c = file.Get();
    if (IsNumberChar(c)) {
      token += static_cast<char>(c);
    } else {
      if (IsNumberChar(previous)) {
        store(token);
        token.clear();
      }
      std::uint64_t repeat;
      std::string value;
      if (c == '@' && n < Count && ReadRepeatGroup(file, repeat, value)) {
        std::vector<std::string> parts;
        std::string part;
        for (const char v : value + ' ') {
          if (IsNumberChar(static_cast<unsigned char>(v))) {
            part += v;
          } else if (!part.empty()) {
            parts.push_back(part);
            part.clear();
          }
        }
        for (std::uint64_t r = 0; r < repeat && !parts.empty() && n < Count; ++r)
          for (const auto& p : parts)
            if (n < Count) store(p);
        previous = ')';
        continue;
      }
    }
    previous = c;
  }
  if (n < Count && !token.empty()) store(token);
  return n >= Count;
}

bool IsTitleLine(const std::string& line) {
  static const std::string kTitle = "TITLE=PARAMETER LIST";
  return line == kTitle || StartsWith(line, kTitle + " ");
}

// ---------------------------------------------------------------------------------------------
// Reading phases

PhaseResult ReadRecoPhase(WindowServices& ws, ParamFile& file, ParamValues& values) {
  if (!IsTitleLine(ReadParamLine(file))) {
    ws.ShowMessage("Travic error: 'recon' file should start with 'TITLE=PARAMETER LIST'.");
    return PhaseResult::Stopped;
  }
  TAnalyzeHdr& hdr = AnalyzeHdr;
  while (!file.AtEnd()) {
    std::string line = ReadParamLine(file);
    if (StartsWith(line, "RECO_WORDTYPE")) {
      ValueAfterEquals(line);
      if (line == "_16BIT_SGN_INT") {
        hdr.datatype = 4;
        hdr.bitpix = 16;
      } else if (line == "_32BIT_SGN_INT") {
        hdr.datatype = 8;
        hdr.bitpix = 32;
      } else if (line == "_32BIT_FLOAT") {
        hdr.datatype = 16;
        hdr.bitpix = 32;
      } else {
        hdr.datatype = 2;
        hdr.bitpix = 8;
      }
    }
    if (StartsWith(line, "RECO_BYTE_ORDER")) {
      ValueAfterEquals(line);
      values.BigEndianData = line != "LITTLEENDIAN";
    }
    if (StartsWith(line, "RECO_SIZE")) {
      ValueAfterEquals(line);
      const std::int16_t count = ParseInt3(ws, line).A;
      line = ReadParamLine(file);
      if (count == 2 || count == 3) {
        const Int3 sizes = ParseInt3(ws, line);
        hdr.dim[1] = sizes.A;
        hdr.dim[2] = sizes.B;
        if (count == 3) hdr.dim[3] = sizes.C;
        values.RecoThreeSizes = count == 3;
      } else {
        ws.ShowMessage("Travic Error: RECO_SIZE specifies a " + IntToStr(count) +
                       " dimensional file. This software only converts 2-4D images.");
        return PhaseResult::Stopped;
      }
    }
    if (StartsWith(line, "RECO_TRANSPOSITION")) {
      line = ReadParamLine(file);
      values.RecoTransposition = ParseInt3(ws, line).A;
      if (values.RecoTransposition < 0 || values.RecoTransposition > 1) {
        ws.ShowMessage("Travic Error: RECO_TRANSPOSITION specifies an unsupported format: " +
                       IntToStr(values.RecoTransposition));
        return PhaseResult::Stopped;
      }
    }
    if (StartsWith(line, "RECO_FOV")) {
      ValueAfterEquals(line);
      const std::int16_t count = ParseInt3(ws, line).A;
      line = ReadParamLine(file);
      if (count == 2 || count == 3) {
        const Float3 fov = ParseFloat3(ws, line);
        values.FovX = fov.A;
        values.FovY = fov.B;
      } else {
        ws.ShowMessage("Travic Error: RECO_FOV specifies a " + IntToStr(count) +
                       " dimensional file. This software only converts 2-4D images.");
        return PhaseResult::Stopped;
      }
    }
  }
  return PhaseResult::Completed;
}

PhaseResult ReadAcqpPhase(WindowServices& ws, ParamFile& file, ParamValues& values,
                          const std::string& acqpPath) {
  if (!IsTitleLine(ReadParamLine(file))) {
    ws.ShowMessage("Travic error: 'acqp' file should start with 'TITLE=PARAMETER LIST'.");
    return PhaseResult::Stopped;
  }
  TAnalyzeHdr& hdr = AnalyzeHdr;
  while (!file.AtEnd()) {
    std::string line = ReadParamLine(file);
    if (StartsWith(line, "ACQ_SLICE_SEPN_MODE")) {
      ValueAfterEquals(line);
      if (hdr.dim[3] > 1 && line != "EQUIDISTANT" && line != "CONTIGUOUS")
        ws.ShowMessage(
            "Acqp file suggests the slices are not equidistant. Analyze images assume "
            "equidistant slices.");
      line = ReadParamLine(file);
    } else if (StartsWith(line, "ACQ_SLICE_SEPN")) {
      line = ReadParamLine(file);
      hdr.pixdim[3] = ParseFloat3(ws, line).A;
    }
    if (StartsWith(line, "ACQ_NS_LIST_SIZE")) {
      ValueAfterEquals(line);
      values.SlicePackages = ParseInt3(ws, line).A;
    }
    if (StartsWith(line, "NI")) {
      ValueAfterEquals(line);
      const std::int16_t ni = ParseInt3(ws, line).A;
      // In a 3D reconstruction NI counts volumes; the slices come from RECO_SIZE.
      if (!values.RecoThreeSizes) hdr.dim[3] = ni;
    }
    if (ws.EpiBigEndian() && StartsWith(line, "BLIP_EPI")) {
      values.BigEndianData = true;
      ws.ShowMessage("blip" + acqpPath);
    }
    if (StartsWith(line, "ACQ_NR_COMPLETED")) {
      ValueAfterEquals(line);
      hdr.dim[4] = ParseInt3(ws, line).A;
    }
  }
  return PhaseResult::Completed;
}

void ReadMethodPhase(WindowServices& ws, ParamFile& file, ParamValues& values) {
  if (!IsTitleLine(ReadParamLine(file))) return;
  TAnalyzeHdr& hdr = AnalyzeHdr;
  while (!file.AtEnd()) {
    std::string line = ReadParamLine(file);
    if (StartsWith(line, "PVM_FOVCM")) {
      ValueAfterEquals(line);
      const std::int16_t count = ParseInt3(ws, line).A;
      line = ReadParamLine(file);
      if (count == 2 || (count == 3 && values.RecoThreeSizes)) {
        const Float3 fov = ParseFloat3(ws, line);
        values.FovX = fov.A * 10.0f;
        values.FovY = fov.B * 10.0f;
        if (count == 3 && hdr.dim[3] != 0)
          hdr.pixdim[3] = static_cast<float>(static_cast<double>(fov.C * 10.0f) / hdr.dim[3]);
      }
    }
    // The package count; ACQ_NS_LIST_SIZE counts echoes in multi-echo series.
    if (StartsWith(line, "PVM_NSPACKS")) {
      ValueAfterEquals(line);
      values.SlicePackages = ParseInt3(ws, line).A;
    }
  }
}

}  // namespace palomir
