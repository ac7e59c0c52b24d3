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

// The numbered name of volume v of a split run: folder + stem + v + ".img".
std::string NumberedImageName(const std::string& ImageName, int v);

// Why the header cannot hold the layout's voxel sizes (times 10 with scaleX10) as 32-bit floats,
// naming where each comes from; empty when it can. Checked before anything is written.
std::string AnalyzeVoxelSizeProblem(const BrukerLayout& layout, bool scaleX10);

// Every file of the series under ImageName: one pair, or with split one numbered pair per
// volume (a transposed series' volumes are its packages); each image is a range or a package of
// 2dseq, its header written beside it.
OutputPlan PlanAnalyzeFiles(const BrukerLayout& layout, const DataScale& scale, bool split,
                            bool scaleX10, const std::string& ImageName);

}  // namespace palomir
