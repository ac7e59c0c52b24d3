#include "conversion/batch.h"

#include "bruker/bruker_params.h"
#include "common/gzip_writer.h"
#include "common/outputs.h"
#include "common/paths.h"

namespace palomir {

std::size_t BatchReport::CompletedCount() const {
  std::size_t n = 0;
  for (const BatchScan& scan : scans) n += static_cast<bool>(scan.result);
  return n;
}

std::vector<std::string> ListScanFolders(const std::string& subjectPath) {
  return ListSubfolders(FolderPart(subjectPath));
}

OutputChoice BatchOutput(const OutputChoice& save, const std::string& scanFolder) {
  return save.WithStem(save.stem + scanFolder + "x");
}

BatchReport RunBatch(const std::string& subjectPath, const BatchChoices& choices,
                     const ConvertFunction& run) {
  const std::string subjectFolder = FolderPart(subjectPath);
  // The runs share what is the same for all of them: the folders above the scan folders, the
  // descriptor of an output folder, and the compressing threads.
  const StudySearchScope search;
  const OutputSet outputs;
  const GzipThreadScope compressing;
  BatchReport report;
  for (const std::string& name : ListScanFolders(subjectPath)) {
    const std::string input = subjectFolder + name + PathSeparator() + "acqp";
    const BatchChoice choice = choices();
    report.scans.push_back({name, run(input, BatchOutput(choice.output, name), choice.options)});
  }
  return report;
}

}  // namespace palomir
