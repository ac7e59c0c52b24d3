/*
 * Writes a visu_pars as text from plain fields, has it parsed and described as a series, and plans
 * the output files of a conversion. A case changes a few fields and hands them to Describe, which
 * passes the text from VisuText through Jcamp to DescribeSeries. PlanEveryFile then takes a series
 * description or a plain layout and gathers the plans through PlanEach. The memory source and sink
 * let plans run without files on disk.
 */
#pragma once
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "nifti/plan_executor.h"
#include "series/series.h"

namespace palomir::test {

// A visu_pars of a small series, written the scanner's way. Numbers are given as text so a
// case can show exactly what the file says.
struct VisuFields {
  // The defaults fit together: 2 frames form one FG_SLICE group of length 2, sharing one
  // orientation, with a position each, 1 apart on the third axis. Nothing derives one field from
  // another, so a case with 3 frames must also change the group length, positionEntries and
  // position.
  int dim = 2;
  std::string size = "4 3";
  std::string extent = "4 6";
  std::string word = "_16BIT_SGN_INT";
  std::string byteOrder = "littleEndian";
  int frames = 2;
  std::string groups = "(2, <FG_SLICE>, <>, 0, 2)";
  int groupCount = 1;
  // Rows of nine values in orientation; the number goes into the array's shape and is not counted
  // from the text.
  int orientationEntries = 1;
  std::string orientation = "1 0 0 0 1 0 0 0 1";
  int positionEntries = 2;
  std::string position = "-2 -3 0 -2 -3 1";
  std::string slope;   // empty: none written
  std::string offset;  // empty: none written
  std::string transposition;
  std::string packs;  // VisuCoreSlicePacksSlices, e.g. "(0, 1) (1, 1)"
  int packCount = 0;
  std::string diskOrder;
  std::string dimDesc;                    // empty: "spatial" for every axis
  std::string subjectType = "Quadruped";  // empty: none written
  std::string subjectPosition = "Head_Prone";
  std::vector<std::pair<std::string, std::string>> extra;  // raw records
};

// Counts and values are written as the fields give them, with no check between them, so a mismatch
// reaches the parser unchanged.
inline std::string VisuText(const VisuFields& s) {
  // With "VisuCoreSize", "2" and "4 3" this gives "##$VisuCoreSize=( 2 )" and then "4 3" on its
  // own line.
  auto array = [](const std::string& key, const std::string& shape, const std::string& v) {
    return "##$" + key + "=( " + shape + " )\n" + v + "\n";
  };
  std::string t = "##TITLE=Parameter List, ParaVision 6.0.1\n##JCAMPDX=4.24\n";
  t += "$$ a comment line\n";
  t += "##$VisuCoreFrameCount=" + std::to_string(s.frames) + "\n";
  t += "##$VisuCoreDim=" + std::to_string(s.dim) + "\n";
  t += array("VisuCoreSize", std::to_string(s.dim), s.size);
  std::string desc = s.dimDesc;
  // The space goes before every word but the first: dim 3 gives "spatial spatial spatial".
  if (desc.empty())
    for (int i = 0; i < s.dim; ++i) desc += i ? " spatial" : "spatial";
  t += array("VisuCoreDimDesc", std::to_string(s.dim), desc);
  t += array("VisuCoreExtent", std::to_string(s.dim), s.extent);
  t += array("VisuCoreFrameThickness", "1", "1");
  t += array("VisuCoreOrientation", std::to_string(s.orientationEntries) + ", 9", s.orientation);
  t += array("VisuCorePosition", std::to_string(s.positionEntries) + ", 3", s.position);
  // The shape is the frame count, so slope, like offset and transposition, needs one value per
  // frame to be consistent.
  if (!s.slope.empty()) t += array("VisuCoreDataSlope", std::to_string(s.frames), s.slope);
  if (!s.offset.empty()) t += array("VisuCoreDataOffs", std::to_string(s.frames), s.offset);
  t += "##$VisuCoreWordType=" + s.word + "\n##$VisuCoreByteOrder=" + s.byteOrder + "\n";
  if (!s.transposition.empty())
    t += array("VisuCoreTransposition", std::to_string(s.frames), s.transposition);
  if (!s.packs.empty())
    t += array("VisuCoreSlicePacksSlices", std::to_string(s.packCount), s.packs);
  if (!s.diskOrder.empty()) t += "##$VisuCoreDiskSliceOrder=" + s.diskOrder + "\n";
  if (!s.groups.empty()) {
    t += "##$VisuFGOrderDescDim=" + std::to_string(s.groupCount) + "\n";
    t += array("VisuFGOrderDesc", std::to_string(s.groupCount), s.groups);
  }
  if (!s.subjectType.empty()) t += "##$VisuSubjectType=" + s.subjectType + "\n";
  if (!s.subjectPosition.empty()) t += "##$VisuSubjectPosition=" + s.subjectPosition + "\n";
  // Values go in raw: an array must bring its own "( n )" shape and line break. A key already
  // written above appears a second time; it does not replace the first.
  for (const auto& [k, v] : s.extra) t += "##$" + k + "=" + v + "\n";
  return t + "##END=\n";
}

inline std::shared_ptr<const JcampFile> Jcamp(const std::string& text, const std::string& name) {
  return std::make_shared<const JcampFile>(JcampFile::Parse(text, name));
}

// An empty method text means no method file at all (a null pointer), not an empty one. seqBytes is
// just a number, so no 2dseq has to exist.
inline SeriesLoad Describe(const VisuFields& s, std::uint64_t seqBytes,
                           const std::string& method = "") {
  return DescribeSeries(Jcamp(VisuText(s), "visu_pars"),
                        method.empty() ? nullptr : Jcamp(method, "method"), seqBytes);
}

// Every file of a series, each planned as a run plans it (one at a time, packages outermost):
// all of them, or none and the message of the first that cannot be planned.
struct EveryFilePlan {
  std::vector<NiftiFilePlan> files;
  std::string message;
  // Looks at the message alone, so a plan of zero files is ok.
  bool ok() const { return message.empty(); }
};
template <typename PlanFile>
EveryFilePlan PlanEach(int count, const PlanFile& planFile) {
  EveryFilePlan out;
  for (int i = 0; i < count; ++i) {
    NiftiFileResult file = planFile(i);
    // Returns a fresh result, dropping the plans already gathered: if file 2 of 3 fails, files is
    // empty and the third is never planned.
    if (!file.file) return {{}, file.message};
    out.files.push_back(std::move(*file.file));
  }
  return out;
}
inline EveryFilePlan PlanEveryFile(const SeriesDescription& s, const ConvertOptions& options) {
  return PlanEach(NiftiFileCount(s, options), [&](int i) { return PlanNiftiFile(s, options, i); });
}
inline EveryFilePlan PlanEveryFile(const PlainLayout& layout, const ConvertOptions& options) {
  return PlanEach(NiftiWithoutGeometryFileCount(layout, options),
                  [&](int i) { return PlanNiftiWithoutGeometryFile(layout, options, i); });
}

// An in-memory 2dseq and output file.
class MemorySource : public ByteSource {
 public:
  explicit MemorySource(std::string bytes) : bytes_(std::move(bytes)) {}
  // A read may end exactly at the last byte: of 10 bytes, 4 from offset 6 succeed and 5 throw. The
  // check comes before the copy, so a refused read leaves the buffer untouched.
  void ReadAt(std::uint64_t offset, void* buffer, std::size_t n) override {
    if (offset + n > bytes_.size()) throw RunError("read past the end");
    std::memcpy(buffer, bytes_.data() + offset, n);
  }

 private:
  std::string bytes_;
};
class MemorySink : public ByteSink {
 public:
  // There is no offset: the order of the calls is the order of the bytes. The explicit length
  // keeps zero bytes, which binary data contains.
  void Write(const void* data, std::size_t n) override {
    bytes.append(static_cast<const char*>(data), n);
  }
  std::string bytes;
};

}  // namespace palomir::test
