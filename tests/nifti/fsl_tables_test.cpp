// FSL's .bval/.bvec for NIfTI files: vectors in the written image's axes, volumes in dim-4
// order, and the series whose tables cannot be placed.
#include "nifti/fsl_tables.h"

#include <gtest/gtest.h>

#include "nifti/visu_fixture.h"

namespace palomir {
namespace {

using test::VisuFields;

// The 2dseq size handed to test::Describe. One value serves all the cases, since the largest
// description here has six frames.
constexpr std::uint64_t kSeqBytes = 1u << 20;

// Two slices (positions as given) and `experiments` diffusion volumes, FG_DIFFUSION outermost.
VisuFields Diffusion(const std::string& orientation, const std::string& position, int experiments,
                     const std::string& transposition = "") {
  // Frames are two slices times the experiments, and the product of the group lengths must stay
  // equal to that count: 3 experiments give 6 frames from groups of 2 and 3. A test that replaces
  // `groups` has to keep the product.
  VisuFields visu;
  visu.frames = 2 * experiments;
  visu.groupCount = 2;
  visu.groups = "(2, <FG_SLICE>, <>, 0, 2) (" + std::to_string(experiments) +
                ", <FG_DIFFUSION>, <diffusion>, 2, 0)";
  visu.orientation = orientation;
  visu.position = position;
  if (!transposition.empty()) {
    // The field takes one entry a frame, so the text is cleared and rebuilt: "1" with two frames
    // becomes "1 1 ".
    visu.transposition.clear();
    for (int f = 0; f < visu.frames; ++f) visu.transposition += transposition + " ";
  }
  return visu;
}

std::string Method(const std::string& bvals, const std::string& vectors,
                   const std::string& gradOrient = "1 0 0 0 1 0 0 0 1") {
  // The count is the number of spaces plus one, so `bvals` must be separated by single spaces with
  // none at either end: "25.3 500 1000" has two spaces and gives 3. The same count is declared for
  // the vectors whatever they hold, which lets a test pass too few of them.
  std::size_t n = 1;
  for (char c : bvals) n += c == ' ';
  std::string t = "##TITLE=Parameter List\n";
  t += "##$PVM_DwEffBval=( " + std::to_string(n) + " )\n" + bvals + "\n";
  t += "##$PVM_DwGradVec=( " + std::to_string(n) + ", 3 )\n" + vectors + "\n";
  // An empty `gradOrient` leaves the whole record out. Otherwise the declared shape stays 1, 3, 3
  // even when the text holds another number of values.
  if (!gradOrient.empty()) t += "##$PVM_SPackArrGradOrient=( 1, 3, 3 )\n" + gradOrient + "\n";
  return t + "##END=\n";
}

// position: a pose given in place of the recorded Head_Prone ("": none).
std::vector<FslTablesResult> Tables(const VisuFields& visu, const std::string& method,
                                    bool split = false, bool animal = false,
                                    const std::string& position = "") {
  auto load = test::Describe(visu, kSeqBytes, method);
  EXPECT_TRUE(load.series) << load.message;
  if (!load.series) return {};
  EXPECT_EQ(UsePose(*load.series, position, ""), "");
  ConvertOptions options;
  options.split = split;
  options.animalAxes = animal;
  const auto planned = test::PlanEveryFile(*load.series, options);
  EXPECT_TRUE(planned.ok()) << planned.message;
  std::vector<FslTablesResult> out;
  for (const auto& file : planned.files) out.push_back(FslDiffusionTables(*load.series, file));
  return out;
}

TEST(FslTables, GradientsLandOnTheImageAxes) {
  // Sagittal: read along y, phase along -z, slices along x; GradOrient rows = the same axes.
  const std::string sagittal = "0 1 0 0 0 -1 1 0 0";
  // Transposed axial: the stored rows run along phase (y), the columns along read (x).
  const std::string transposed = "0 1 0 -1 0 0 0 0 1";
  struct Case {
    std::string name, orientation, position, transposition, gradOrient, gradient;
    std::string bvec;  // the volume's column, one value a row
  };
  const Case cases[] = {
      {"axial, slice gradient", "1 0 0 0 1 0 0 0 1", "-2 -3 0 -2 -3 1", "", "1 0 0 0 1 0 0 0 1",
       "0 0 0.3225", "0\n0\n1\n"},
      {"axial, read gradient", "1 0 0 0 1 0 0 0 1", "-2 -3 0 -2 -3 1", "", "1 0 0 0 1 0 0 0 1",
       "0.5 0 0", "-1\n0\n0\n"},
      {"axial, slices stored downwards", "1 0 0 0 1 0 0 0 1", "-2 -3 1 -2 -3 0", "",
       "1 0 0 0 1 0 0 0 1", "0 0 0.3225", "0\n0\n-1\n"},
      {"sagittal, slice gradient", sagittal, "0 -2 3 1 -2 3", "", sagittal, "0 0 2", "0\n0\n1\n"},
      {"sagittal, read gradient", sagittal, "0 -2 3 1 -2 3", "", sagittal, "1 0 0", "1\n0\n0\n"},
      {"transposed, slice gradient", transposed, "-2 -3 0 -2 -3 1", "1", "1 0 0 0 1 0 0 0 1",
       "0 0 1", "0\n0\n1\n"},
      {"transposed, read gradient", transposed, "-2 -3 0 -2 -3 1", "1", "1 0 0 0 1 0 0 0 1",
       "1 0 0", "0\n-1\n0\n"},
  };
  // The image axes are the same in the animal's frame, and a pose given in place of the
  // recorded one turns the gradients with the image: the table stays.
  for (const bool animal : {false, true})
    for (const std::string position : {"", "Foot_Left", "Head_Supine"})
      for (const auto& c : cases) {
        SCOPED_TRACE(c.name + (animal ? ", animal axes" : "") + " " + position);
        const auto tables =
            Tables(Diffusion(c.orientation, c.position, 1, c.transposition),
                   Method("500", c.gradient, c.gradOrient), false, animal, position);
        ASSERT_EQ(tables.size(), 1u);
        ASSERT_TRUE(tables[0].tables) << tables[0].reason;
        EXPECT_EQ(tables[0].tables->bval, "500\n");
        EXPECT_EQ(tables[0].tables->bvec, c.bvec);
      }
}

TEST(FslTables, VolumesInDimFourOrderWithB0Rows) {
  const std::string method = Method("25.3 500 1000", "0 0 0 0 0 0.3 0.6 0 0");
  const std::string axial = "1 0 0 0 1 0 0 0 1", stack = "-2 -3 0 -2 -3 1";
  // Diffusion outermost, or innermost (frames of one slice next to each other), or the PV 5
  // name for the group: the same tables.
  VisuFields outer = Diffusion(axial, stack, 3);
  // Both variants change the group text alone. The product stays 6, so the frame count copied from
  // `outer` still matches.
  VisuFields inner = outer;
  inner.groups = "(3, <FG_DIFFUSION>, <diffusion>, 0, 0) (2, <FG_SLICE>, <>, 0, 2)";
  VisuFields movie = outer;
  movie.groups = "(2, <FG_SLICE>, <>, 0, 2) (3, <FG_MOVIE>, <Diffusion>, 2, 0)";
  for (const VisuFields* visu : {&outer, &inner, &movie}) {
    SCOPED_TRACE(visu->groups);
    const auto whole = Tables(*visu, method);
    ASSERT_EQ(whole.size(), 1u);
    ASSERT_TRUE(whole[0].tables) << whole[0].reason;
    EXPECT_EQ(whole[0].tables->bval, "25.3 500 1000\n");
    // Each row is one axis and each column one volume. Column 1 is the b0, whose zero vector stays
    // zero instead of being divided by its length; column 2 is 0 0 0.3 scaled to 0 0 1; column 3
    // is 0.6 0 0 scaled and negated to -1 0 0.
    EXPECT_EQ(whole[0].tables->bvec, "0 0 -1\n0 0 0\n0 1 0\n");
    // Split runs: each 3D file its own column.
    const auto split = Tables(*visu, method, true);
    ASSERT_EQ(split.size(), 3u);
    const char* columns[] = {"0\n0\n0\n", "0\n0\n1\n", "-1\n0\n0\n"};
    const char* bvals[] = {"25.3\n", "500\n", "1000\n"};
    for (int v = 0; v < 3; ++v) {
      ASSERT_TRUE(split[v].tables);
      EXPECT_EQ(split[v].tables->bvec, columns[v]);
      EXPECT_EQ(split[v].tables->bval, bvals[v]);
    }
  }
}

TEST(FslTables, SeriesWhoseTablesCannotBePlacedSayWhy) {
  const std::string axial = "1 0 0 0 1 0 0 0 1", stack = "-2 -3 0 -2 -3 1";
  VisuFields noGroup = Diffusion(axial, stack, 2);
  // Four frames still, but the volumes are counted by a group that has nothing to do with
  // diffusion, so two b-values match two volumes in number and must be refused all the same.
  noGroup.groups = "(2, <FG_SLICE>, <>, 0, 2) (2, <FG_CYCLE>, <>, 2, 0)";
  struct Case {
    std::string name;
    VisuFields visu;
    std::string method;
    std::string reason;  // "" : not a diffusion scan, nothing to say
  };
  // The first two cases have no diffusion keys at all and must stay silent, with an empty reason.
  // The others have at least one key and must say what is lacking, with the counts: 5 vector
  // values where 2 b-values need 6, or 8 matrix values where one slice package needs 9.
  const Case cases[] = {
      {"no method", Diffusion(axial, stack, 1), "", ""},
      {"no diffusion keys", Diffusion(axial, stack, 1),
       "##TITLE=Parameter List\n##$Method=<Bruker:RARE>\n##END=\n", ""},
      {"only b-values", Diffusion(axial, stack, 1),
       "##TITLE=Parameter List\n##$PVM_DwEffBval=( 1 )\n5\n##END=\n",
       "method has PVM_DwEffBval but no PVM_DwGradVec"},
      {"counts differ", Diffusion(axial, stack, 2), Method("0 500 1000", "0 0 0 0 0 1 1 0 0"),
       "visu_pars counts 2 diffusion experiments, method 3"},
      {"no diffusion group", noGroup, Method("0 500", "0 0 0 0 0 1"),
       "visu_pars has no diffusion frame group (FG_DIFFUSION) to place the 2 diffusion "
       "experiments in the volumes"},
      {"short vectors", Diffusion(axial, stack, 2), Method("0 500", "0 0 0 0 0"),
       "PVM_DwGradVec holds 5 values for 2 values of PVM_DwEffBval (3 each expected)"},
      {"no GradOrient", Diffusion(axial, stack, 1), Method("500", "0 0 1", ""),
       "method has no PVM_SPackArrGradOrient"},
      {"GradOrient of a wrong size", Diffusion(axial, stack, 1),
       Method("500", "0 0 1", "1 0 0 0 1 0 0 0"),
       "PVM_SPackArrGradOrient holds 8 values, not one 3x3 matrix for each of the 1 slice "
       "packages"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto tables = Tables(c.visu, c.method);
    ASSERT_EQ(tables.size(), 1u);
    EXPECT_FALSE(tables[0].tables);
    EXPECT_EQ(tables[0].reason, c.reason);
  }
}

}  // namespace
}  // namespace palomir
