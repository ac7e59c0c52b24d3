#pragma once
#include <string>

namespace palomir {

// Everything the conversion engine needs from the window that runs it. The window, the
// command-line front end and the tests each realise it; the engine knows nothing else of them.
class WindowServices {
 public:
  virtual ~WindowServices() = default;

  // A modal message with one OK button; returns once the user has dismissed it.
  virtual void ShowMessage(const std::string& text) = 0;
  // Runs the save chooser; true when the user confirmed, with the chosen full path in chosenPath.
  virtual bool AskOutputName(std::string& chosenPath) = 0;
  // The status line; an empty text clears it.
  virtual void SetStatusText(const std::string& text) = 0;
  // Redraws the whole window at once, so a status text just set is visible during a long copy.
  virtual void RepaintWindow() = 0;
  // Progress bar maximum (its minimum stays 0) and position.
  virtual void SetProgressMax(int max) = 0;
  virtual void SetProgressPosition(int position) = 0;
  // Handles every event already waiting and returns as soon as none is left; never waits.
  virtual void ProcessPendingEvents() = 0;
  // Asked before each output file (with what goes beside it) is begun: true ends the run there,
  // keeping the files already complete, as an interruption that waits for whole files. The
  // window never asks for it.
  virtual bool StopRequested() { return false; }
  // The message that stops a run because a file it would write exists (path: that file).
  virtual std::string TakenNameMessage(const std::string& path) {
    return "An image file exists named " + path;
  }
};

// Services that pass every call on to another's: the base of one that changes a few of them.
class PassedOnServices : public WindowServices {
 public:
  explicit PassedOnServices(WindowServices& ws) : ws_(ws) {}
  void ShowMessage(const std::string& text) override { ws_.ShowMessage(text); }
  bool AskOutputName(std::string& path) override { return ws_.AskOutputName(path); }
  void SetStatusText(const std::string& text) override { ws_.SetStatusText(text); }
  void RepaintWindow() override { ws_.RepaintWindow(); }
  void SetProgressMax(int max) override { ws_.SetProgressMax(max); }
  void SetProgressPosition(int position) override { ws_.SetProgressPosition(position); }
  void ProcessPendingEvents() override { ws_.ProcessPendingEvents(); }
  bool StopRequested() override { return ws_.StopRequested(); }
  std::string TakenNameMessage(const std::string& path) override {
    return ws_.TakenNameMessage(path);
  }

 private:
  WindowServices& ws_;
};

}  // namespace palomir
