#pragma once
#include <stdexcept>
#include <string>

namespace palomir {

// How a failure ends what it stops, for the whole engine:
//
// - The file layer failed (FileError): a file cannot be opened, read, written or closed, or a
//   study file is not a regular file. It ends the whole command: the run throws, a batch stops
//   at that scan and the error reaches the caller (palomir-convert prints it and exits 1, the
//   window shows it). A disk or folder that fails one scan is likely to fail the next ones.
// - This series' input is bad (InputError): a parameter file that does not read as one
//   (JcampError), a line longer than any parameter file holds (ParamLineTooLong), a diffusion
//   table value that is not a number. It ends one
//   series: the run shows "Travic Error: " and the text and returns false; a batch goes on with
//   the next scan. Refusals (a series this program cannot convert, an output name that is
//   taken) end a series the same way, shown where they are found; NameTakenError, a FileError,
//   is caught where a run puts its files in place and becomes that refusal.
// - Notices (WindowServices::ShowMessage alone) stop nothing: a descriptive value that does not
//   read leaves its sidecar key out, a visu_pars that does not read leaves the Analyze scale at
//   1, and the run goes on.
//
// A plain RunError ends what it reaches as a FileError does: the window throws one for settings
// that no place would take. A number of the Analyze diffusion tables that does not convert is
// an InputError naming the parameter (the tables are read before anything is written).

// The base of the engine's own failures. The text is what the user is shown.
class RunError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Open, read, write or close failed, or moved fewer bytes than asked for.
class FileError : public RunError {
 public:
  // action is e.g. "Cannot open"; reason the system's text (or our own for a short read).
  FileError(const std::string& action, const std::string& path, const std::string& reason);
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// This series' input is bad: the text names the file and what is wrong.
class InputError : public RunError {
 public:
  using RunError::RunError;
};

}  // namespace palomir
