#include "conversion/batch.h"

#include "analyze/convert.h"
#include "common/paths.h"

namespace palomir {

std::vector<std::string> ListScanFolders(const std::string& subjectPath) {
  return ListSubfolders(FolderPart(subjectPath));
}

std::string BatchOutputName(const std::string& saveName, const std::string& scanFolder) {
  return StripPathExt(saveName) + scanFolder + "x" + ".img";
}

bool RunBatch(const std::string& subjectPath, const BatchChoices& choices, const RunFunction& run) {
  const std::string subjectFolder = FolderPart(subjectPath);
  bool allCompleted = true;
  for (const std::string& name : ListScanFolders(subjectPath)) {
    const std::string input = subjectFolder + name + PathSeparator() + "acqp";
    const std::string output = BatchOutputName(choices.SaveName(), name);
    if (!run(input, output, choices.Split4Dto3D(), choices.ScaleFOVx10())) allCompleted = false;
  }
  return allCompleted;
}

}  // namespace palomir
