#pragma once
// What both fuzz targets share: a window that shows nothing and answers nothing.
#include <string>

#include "common/window_services.h"

namespace palomir::fuzz {

class NullServices : public WindowServices {
 public:
  explicit NullServices(bool epi) : epi_(epi) {}
  void ShowMessage(const std::string&) override {}
  bool AskOutputName(std::string&) override { return false; }
  void SetStatusText(const std::string&) override {}
  void RepaintWindow() override {}
  void SetProgressMax(int) override {}
  void SetProgressPosition(int) override {}
  void ProcessPendingEvents() override {}
  bool EpiBigEndian() override { return epi_; }

 private:
  bool epi_;
};

}  // namespace palomir::fuzz
