/*
 * Builds the .bval and .bvec texts of one planned NIfTI file, or a reason why they cannot be made.
 * FslDiffusionTables checks the method's numbers first, then sets up the gradient matrix G and the
 * file axes Q, then assigns an experiment to each volume, and last turns one gradient per volume.
 * The later steps index with sizes the earlier ones checked, so their order matters. The tables
 * are set only at the very end, so a failure on the way never leaves a partial one.
 */
#include "nifti/fsl_tables.h"

#include <array>
#include <cmath>
#include <optional>
#include <vector>

#include "common/numbers.h"
#include "nifti/volume_params.h"

namespace palomir {

namespace {

// More experiments than any scanner protocol runs: a bound on what a table may hold.
constexpr std::size_t kMaxExperiments = 1u << 16;
// Below this a gradient row is a b0 acquisition.
constexpr double kZeroGradient = 1e-6;
// Rounding noise of the rotations; written as 0.
constexpr double kNoise = 1e-12;

// The kind must match exactly, while the comment of an FG_MOVIE group matches in any ASCII case:
// "Diffusion" counts, "diffusion 2" does not.
bool IsDiffusionGroup(const FrameGroup& g) {
  if (g.kind == "FG_DIFFUSION") return true;
  if (g.kind != "FG_MOVIE") return false;
  std::string c;
  for (char ch : g.comment) c += static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
  return c == "diffusion";
}

// A JcampError becomes the reason and an empty result. An empty result that leaves reason
// untouched comes from Numbers itself, and the orientation lookup below tells the two apart.
std::optional<std::vector<double>> MethodNumbers(const JcampFile& method, const char* key,
                                                 std::string& reason) {
  try {
    return method.Numbers(key);
  } catch (const JcampError& e) {
    reason = e.what();
    return std::nullopt;
  }
}

// For unit, perpendicular columns this is +1 or -1, so its sign tells the handedness of the axes.
double Det3(const std::array<std::array<double, 3>, 3>& m) {
  return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
         m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
         m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
}

std::string Row(const std::vector<double>& values) {
  std::string line;
  for (double v : values) {
    // Negative zero falls under the noise limit too, so "-0" is not written.
    if (!line.empty()) line += ' ';
    line += FormatGeneral(std::fabs(v) < kNoise ? 0.0 : v);
  }
  return line + "\n";
}

}  // namespace

FslTablesResult FslDiffusionTables(const SeriesDescription& s, const NiftiFilePlan& file) {
  FslTablesResult result;
  if (!s.method) return result;
  const JcampFile& method = *s.method;
  const bool hasVec = method.Has("PVM_DwGradVec"), hasBval = method.Has("PVM_DwEffBval");
  if (!hasVec && !hasBval) return result;
  // One parameter without the other is reported, unlike a method with neither, which is simply not
  // a diffusion scan.
  if (!hasVec || !hasBval) {
    result.reason = std::string("method has ") + (hasVec ? "PVM_DwGradVec" : "PVM_DwEffBval") +
                    " but no " + (hasVec ? "PVM_DwEffBval" : "PVM_DwGradVec");
    return result;
  }
  const auto vec = MethodNumbers(method, "PVM_DwGradVec", result.reason);
  if (!vec) return result;
  const auto bval = MethodNumbers(method, "PVM_DwEffBval", result.reason);
  if (!bval) return result;
  const std::size_t n = bval->size();
  // Seven b-values need 21 vector values. The bound on n is tested before 3 * n is formed, so the
  // product cannot overflow.
  if (n == 0 || n > kMaxExperiments || vec->size() != 3 * n) {
    result.reason = "PVM_DwGradVec holds " + IntToStr(static_cast<std::int64_t>(vec->size())) +
                    " values for " + IntToStr(static_cast<std::int64_t>(n)) +
                    " values of PVM_DwEffBval (3 each expected)";
    return result;
  }
  // A NaN would fail the length test in the loop below and pass for a b0 row, so it is refused
  // here.
  for (double v : *vec)
    if (!std::isfinite(v)) return {std::nullopt, "PVM_DwGradVec holds a value that is not finite"};
  for (double v : *bval)
    if (!std::isfinite(v)) return {std::nullopt, "PVM_DwEffBval holds a value that is not finite"};

  // Logical to subject frame, per package.
  const auto orient = MethodNumbers(method, "PVM_SPackArrGradOrient", result.reason);
  // Reason was still empty before this lookup, so text in it now means the parameter could not be
  // read, not that it is absent.
  if (!result.reason.empty()) return result;
  if (!orient) return {std::nullopt, "method has no PVM_SPackArrGradOrient"};
  // Either one matrix serves all packages or each package has its own: with two packages, 9 or 18
  // values pass and 27 do not.
  const std::size_t entries = orient->size() / 9;
  if (orient->size() % 9 != 0 || entries == 0 || (entries != 1 && entries != s.packages.size()))
    return {std::nullopt,
            "PVM_SPackArrGradOrient holds " + IntToStr(static_cast<std::int64_t>(orient->size())) +
                " values, not one 3x3 matrix for each of the " +
                IntToStr(static_cast<std::int64_t>(s.packages.size())) + " slice packages"};
  const std::size_t entry = entries == 1 ? 0 : static_cast<std::size_t>(file.package);
  std::array<std::array<double, 3>, 3> G{};
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) {
      // Matrices are stored row by row: entry 1, row 2, column 0 is value 9 + 6 = 15.
      G[r][c] = (*orient)[entry * 9 + static_cast<std::size_t>(r * 3 + c)];
      if (!std::isfinite(G[r][c]))
        return {std::nullopt, "PVM_SPackArrGradOrient holds a value that is not finite"};
    }

  // The file's axes in RAS: the affine's columns made unit length.
  std::array<std::array<double, 3>, 3> Q{};
  // Dividing by the length removes the voxel size, and with it a x10 scale. The negated test also
  // catches a NaN length.
  for (int c = 0; c < 3; ++c) {
    const double len =
        std::sqrt(file.affine[0][c] * file.affine[0][c] + file.affine[1][c] * file.affine[1][c] +
                  file.affine[2][c] * file.affine[2][c]);
    if (!(len > 0)) return {std::nullopt, "the file's affine has an axis of length 0"};
    for (int r = 0; r < 3; ++r) Q[r][c] = file.affine[r][c] / len;
  }
  const bool flipX = Det3(Q) > 0;

  // Which experiment each dim-4 volume holds.
  const std::vector<int> volumeFrames = VolumeFirstFrames(s, file);
  int group = -1;
  for (int g = 0; g < static_cast<int>(s.frameGroups.size()); ++g)
    if (IsDiffusionGroup(s.frameGroups[g])) {
      if (group >= 0) return {std::nullopt, "visu_pars lists two diffusion frame groups"};
      group = g;
    }
  std::vector<std::size_t> experiment;
  if (group >= 0) {
    // The group's indices are used to address the b-values and vectors, so both sources must count
    // the same experiments.
    if (static_cast<std::size_t>(s.frameGroups[group].count) != n)
      return {std::nullopt, "visu_pars counts " + IntToStr(s.frameGroups[group].count) +
                                " diffusion experiments, method " +
                                IntToStr(static_cast<std::int64_t>(n))};
    for (int f : volumeFrames)
      experiment.push_back(static_cast<std::size_t>(s.GroupIndexOfFrame(group, f)));
  } else if (n == 1) {
    // With a single experiment no frame group is needed: every volume takes entry 0.
    experiment.assign(volumeFrames.size(), 0);
  } else {
    return {std::nullopt, "visu_pars has no diffusion frame group (FG_DIFFUSION) to place the " +
                              IntToStr(static_cast<std::int64_t>(n)) +
                              " diffusion experiments in the volumes"};
  }

  const std::optional<Turn3> turn =
      s.usedSubjectPosition != s.subjectPosition ? PoseTurn(s) : std::nullopt;
  std::vector<double> b, rows[3];
  for (std::size_t e : experiment) {
    b.push_back((*bval)[e]);
    const double g[3] = {(*vec)[3 * e], (*vec)[3 * e + 1], (*vec)[3 * e + 2]};
    double v[3] = {0, 0, 0};
    // Shorter rows keep v at 0, which also avoids dividing by a zero length.
    if (std::sqrt(g[0] * g[0] + g[1] * g[1] + g[2] * g[2]) >= kZeroGradient) {
      double d[3];
      // The sum runs down G's columns, so g = (1, 0, 0) yields G's first row, the read direction.
      for (int j = 0; j < 3; ++j) d[j] = G[0][j] * g[0] + G[1][j] * g[1] + G[2][j] * g[2];
      // A given pose turns the gradient with the image, so the table in the image's axes stays.
      if (turn) {
        const double subject[3] = {d[0], d[1], d[2]};
        for (int r = 0; r < 3; ++r)
          d[r] =
              (*turn)[r][0] * subject[0] + (*turn)[r][1] * subject[1] + (*turn)[r][2] * subject[2];
      }
      // Made unit length after the turn, so a G that is not quite a rotation still gives one.
      const double len = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
      if (!(len > 0)) return {std::nullopt, "PVM_SPackArrGradOrient turns a gradient to 0"};
      double ras[3] = {-d[0] / len, -d[1] / len, d[2] / len};
      // The file's axes are in the animal's frame: so is the gradient, and the table stays.
      if (file.animalFrame) {
        const double patient[3] = {ras[0], ras[1], ras[2]};
        for (int r = 0; r < 3; ++r)
          ras[r] = kPatientToAnimal[r][0] * patient[0] + kPatientToAnimal[r][1] * patient[1] +
                   kPatientToAnimal[r][2] * patient[2];
      }
      // Each component is the dot product with one file axis. With Q the identity, (0.6, 0.8, 0)
      // stays as it is, then flipX makes it (-0.6, 0.8, 0).
      for (int c = 0; c < 3; ++c) v[c] = Q[0][c] * ras[0] + Q[1][c] * ras[1] + Q[2][c] * ras[2];
      if (flipX) v[0] = -v[0];
    }
    for (int c = 0; c < 3; ++c) rows[c].push_back(v[c]);
  }
  // Each of the four rows has one value per volume, in volume order.
  result.tables = FslTables{Row(b), Row(rows[0]) + Row(rows[1]) + Row(rows[2])};
  return result;
}

}  // namespace palomir
