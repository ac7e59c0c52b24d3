#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "analyze/analyze_header.h"
#include "bruker/bruker_params.h"
#include "common/output_plan.h"
#include "series/data_scale.h"

namespace palomir {

// The Analyze naming rule: an image is stem + ".img", its header stem + ".hdr".
inline constexpr const char* kAnalyzeImageExt = ".img";
inline constexpr const char* kAnalyzeHeaderExt = ".hdr";
std::string AnalyzeImageName(const std::string& stem);

// The header path that belongs to an image path: folder + StripExt(file) + ".hdr".
std::string HeaderNameFor(const std::string& imageName);

// The header of one image of the series, in host byte order: the layout's sizes, word type and
// voxel sizes (times 10 with scaleX10), the intensity scale in funused1 and funused2. With
// oneVolume it describes one volume of a split run.
TAnalyzeHdr AnalyzeHdrFor(const BrukerLayout& layout, const DataScale& scale, bool scaleX10,
                          bool oneVolume);

// Why the header cannot hold the layout's voxel sizes (times 10 with scaleX10) as 32-bit floats,
// naming where each comes from; empty when it can. Checked before anything is written.
std::string AnalyzeVoxelSizeProblem(const BrukerLayout& layout, bool scaleX10);

// The Analyze names under stem: the image stem + ".img" (with the volume's number, from 1, in
// a split run), its header beside it (HeaderNameFor), a table with the image's extension
// replaced by the table's.
std::string AnalyzeFileName(const std::string& stem, const FileSlot& slot);

// Every file of the series under stem, named by names: one pair, or with split one numbered
// pair per volume (a transposed series' volumes are its packages); each image is a range or a
// package of 2dseq, its header written beside it.
OutputPlan PlanAnalyzeFiles(const BrukerLayout& layout, const DataScale& scale, bool split,
                            bool scaleX10, const std::string& stem, const Namer& names);

}  // namespace palomir
