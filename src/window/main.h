#pragma once
#include <QMessageBox>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/convert_options.h"
#include "common/window_services.h"

class QCheckBox;
class QCloseEvent;
class QDragEnterEvent;
class QDropEvent;
class QMimeData;
class QLabel;
class QProgressBar;
class QToolButton;
class StudyWindow;

// What a file chooser keeps between uses; the settings file reads and writes it.
struct TFileChooser {
  enum class Kind { Open, Save };
  explicit TFileChooser(Kind k) : kind(k) {}

  Kind kind;
  std::string FileName;    // the full path last chosen, or set from the settings file
  std::string InitialDir;  // where the chooser opens when FileName names no folder
  std::string DefaultExt;  // without its dot; appended to a name typed without extension
  std::string Filter;      // "Description|pattern" pairs, '|'-separated
  int FilterIndex = 1;     // the filter chosen (from 1); its extension is the one appended
};

// The name with ".ext" appended when its file-name part has no extension.
std::string WithDefaultExt(const std::string& name, const std::string& ext);
// "Description|pattern|..." as the chooser's name filters ("Description (pattern)").
QStringList NameFilters(const std::string& filter);
// The extension (without its dot) of the first pattern of filter number index (from 1), as in
// "*.nii.gz" -> "nii.gz"; empty when there is no such filter or it names no extension.
std::string FilterExtension(const std::string& filter, int index);

class TForm1;

// The engine's window services, realised with the window's controls.
class TForm1Services final : public palomir::WindowServices {
 public:
  explicit TForm1Services(TForm1& form) : form_(form) {}
  void ShowMessage(const std::string& text) override;
  bool AskOutputName(std::string& chosenPath) override;
  void SetStatusText(const std::string& text) override;
  void RepaintWindow() override;
  void SetProgressMax(int max) override;
  void SetProgressPosition(int position) override;
  void ProcessPendingEvents() override;

 private:
  TForm1& form_;
};

// The main window: three commands, three options, the last input path, a status line and the
// progress of the slice copy.
class TForm1 : public QWidget {
 public:
  // Stand-ins for everything modal and for the settings location. An empty hook means the real
  // thing; tests script answers through them.
  struct Seams {
    // The one settings file to read and write; empty: chosen between the two places below.
    std::string settingsPath;
    std::string besideExePath;     // empty: DefaultSettingsPath()
    std::string userSettingsPath;  // empty: UserSettingsPath()
    // The window font's families in order of preference; empty: the design font and its
    // nearest equivalents.
    QStringList fontFamilies;
    // The chosen full path, or nullopt for Cancel.
    std::function<std::optional<std::string>(const TFileChooser&)> openChooser;
    std::function<std::optional<std::string>(const TFileChooser&)> saveChooser;
    std::function<void(const std::string&)> message;
    std::function<void(const std::string&)> errorBox;
    // Ends the event loop once the window is closed and no command runs.
    std::function<void()> quit;
    // The study window's choosers and messages (see study_window.h); empty: the real ones.
    std::function<std::optional<std::string>(const std::string& what)> studyFolderChooser;
    std::function<void(const std::string&)> studyMessage;
    std::function<void(const std::string&)> openFolder;
  };

  explicit TForm1(Seams seams = {}, QWidget* parent = nullptr);
  ~TForm1() override;

  TFileChooser OpenDialog1{TFileChooser::Kind::Open};
  QToolButton* ConvertBtn;
  QLabel* INputLabel;
  TFileChooser SaveDlg{TFileChooser::Kind::Save};
  QToolButton* BatchBtn;
  QProgressBar* ProgressBar1;
  QLabel* ConvertLabel;
  QLabel* Label2;
  QCheckBox* check4Dto3D;
  QToolButton* AboutBtn;
  QCheckBox* EPIbigendian;
  QCheckBox* FOVx10Check;
  QToolButton* StudyBtn;

  void ConvertBtnClick();
  // Single on an input given without the open chooser (a drop on the window).
  void SingleWith(const std::string& input);
  void BatchBtnClick();
  void AboutBtnClick();
  // Shows the study window (made at the first use), opening path in it when one is given.
  void StudyBtnClick();
  StudyWindow& Study(const std::string& path = "");
  bool HasStudyWindow() const { return study_ != nullptr; }
  // The options as the check boxes stand when a run starts.
  palomir::ConvertOptions ChosenOptions() const;

  // INputLabel's text byte for byte (the label shows it decoded, on one line).
  const std::string& InputText() const { return inputText_; }
  void SetInputText(const std::string& text);
  const std::string& StatusText() const { return statusText_; }
  void SetStatusText(const std::string& text);

  // The modal windows (or their stand-ins).
  void ShowMessage(const std::string& text);
  void ShowError(const std::string& text);
  // Runs the chooser; on confirmation its FileName holds the chosen full path.
  bool Execute(TFileChooser& chooser);

  bool CommandRunning() const { return commandDepth_ > 0; }
  // A conversion of the study window runs (in the background).
  bool StudyWorkRunning() const;
  // Where the settings were read from (empty: nowhere) and where the next close writes them.
  const std::string& SettingsReadPath() const { return settingsRead_; }
  const std::string& SettingsPath() const { return settingsWrite_.front().path; }
  // Beside the executable, named after it: a portable copy keeps its settings with it.
  static std::string DefaultSettingsPath();
  // palomir.ini in the user's configuration folder.
  static std::string UserSettingsPath();
  // The series input a drop carries: one existing file or folder from which the study files
  // are found (a folder ends in a separator); nullopt for anything else.
  std::optional<std::string> DroppedInput(const QMimeData& data);
  Seams& seams() { return seams_; }

  void ShowCentred();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  class CommandScope;
  struct SettingsPlace {
    std::string path;
    bool createFolder = false;  // the user's configuration folder may not exist yet
  };

  void CreateControls();
  void FormCreate();
  void FormClose();
  void ChooseSettingsPlaces();
  void LoadSettings();
  void SaveSettings();
  void RequestQuit();
  std::optional<std::string> RunFileDialog(TFileChooser& chooser);
  // A modal box with one OK button, or the test's stand-in when it has one.
  static void ShowBox(const std::function<void(const std::string&)>& standIn,
                      QMessageBox::Icon icon, const std::string& text);
  // Runs a Single or Batch body unless a command is already running; a RunError ends it here.
  void RunCommand(const std::function<void()>& body);

  Seams seams_;
  std::string settingsRead_;
  std::vector<SettingsPlace> settingsWrite_;  // tried in order; never empty
  std::string inputText_;
  std::string statusText_;
  TForm1Services services_{*this};
  int commandDepth_ = 0;
  StudyWindow* study_ = nullptr;  // a child window, made at the first use
  bool closeRequested_ = false;
};
