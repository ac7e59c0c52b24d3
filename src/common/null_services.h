#pragma once
// A window that shows nothing and answers nothing, for work that no person watches: the fuzz
// targets, the benchmark programs, and the command line's quiet look-ups of a study file.
#include <string>

#include "common/window_services.h"

namespace palomir {

class NullServices : public WindowServices {
 public:
  void ShowMessage(const std::string&) override {}
  bool AskOutputName(std::string&) override { return false; }
  void SetStatusText(const std::string&) override {}
  void RepaintWindow() override {}
  void SetProgressMax(int) override {}
  void SetProgressPosition(int) override {}
  void ProcessPendingEvents() override {}
};

}  // namespace palomir
