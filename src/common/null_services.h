#pragma once
// A window that shows nothing and answers nothing, for runs that no person watches (the fuzz
// targets, the benchmark programs).
#include <string>

#include "common/window_services.h"

namespace palomir {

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

}  // namespace palomir
