/*
 * Runs one conversion after another over the scan folders of a subject folder, building each path
 * to acqp and each output name from the scan folder's name. The second RunBatch wraps its callback
 * and calls the first, so both share one loop and one failure rule.
 */
#include "conversion/batch.h"

#include "bruker/bruker_params.h"
#include "common/gzip_writer.h"
#include "common/outputs.h"
#include "common/paths.h"
#include "conversion/formats.h"

namespace palomir {

std::vector<std::string> ListScanFolders(const std::string& subjectPath) {
  return ListSubfolders(FolderPart(subjectPath));
}

std::string BatchOutputName(const std::string& saveName, const std::string& scanFolder) {
  const FormatHandler& format = FormatOfName(saveName);
  // The save name rat.nii.gz and scan folder 5 give rat5x.nii.gz.
  return format.Stem(saveName) + scanFolder + "x" + format.Extension();
}

bool RunBatch(const std::string& subjectPath, const BatchChoices& choices,
              const ConvertFunction& run) {
  const std::string subjectFolder = FolderPart(subjectPath);
  // The runs share what is the same for all of them: the folders above the scan folders, the
  // descriptor of an output folder, and the compressing threads.
  const StudySearchScope search;
  const OutputSet outputs;
  const GzipThreadScope compressing;
  bool allCompleted = true;
  for (const std::string& name : ListScanFolders(subjectPath)) {
    const std::string input = subjectFolder + name + PathSeparator() + "acqp";
    const std::string output = BatchOutputName(choices.SaveName(), name);
    // A run that returns false only lowers the result; the folders after it still run.
    if (!run(input, output, choices.Options())) allCompleted = false;
  }
  return allCompleted;
}

bool RunBatch(const std::string& subjectPath, const BatchChoices& choices, const RunFunction& run) {
  return RunBatch(subjectPath, choices,
                  [&](const std::string& in, const std::string& out, const ConvertOptions& o) {
                    // Only these two options fit this signature; BatchChoices::Options leaves
                    // animalAxes false.
                    return run(in, out, o.split, o.scaleX10);
                  });
}

}  // namespace palomir
