#pragma once
#include <QImage>
#include <QWidget>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "conversion/bids_run.h"
#include "series/study_list.h"

class QCheckBox;
class QComboBox;
class QDragEnterEvent;
class QDropEvent;
class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QSlider;
class QTableWidget;
class QTimer;

// The text shortened in its middle to fit width pixels of label's font, the whole text as its
// tooltip when shortened (a long path keeps both its start and its file name).
void SetElidedText(QLabel* label, const QString& text, int width);

// A study at a glance: every reconstruction with its facts and a picture, a larger view of the
// one selected, and the ticked ones converted, or the study made a BIDS dataset. Resizable, and
// apart from the main window, whose fixed layout stays as it is.
class StudyWindow : public QWidget {
 public:
  // Stand-ins for the modal parts; an empty hook means the real thing.
  struct Seams {
    // A folder chosen for what ("output", "dataset", "study"), or a zip file ("zip"); nullopt
    // for Cancel.
    std::function<std::optional<std::string>(const std::string& what)> chooseFolder;
    std::function<void(const std::string&)> message;
    std::function<void(const std::string&)> openFolder;
  };
  // Columns of the table, the listing's facts after the picture.
  enum Column {
    Picture,
    Scan,
    Reco,
    Protocol,
    Method,
    Matrix,
    Slices,
    Volumes,
    TR,
    TE,
    Voxel,
    Bids,
    Note,
    ColumnCount
  };

  explicit StudyWindow(Seams seams = {}, QWidget* parent = nullptr);
  ~StudyWindow() override;

  // Lists the study at path (a study folder, its subject file, or an archive of one, as the
  // engine takes it); the pictures are drawn in the background.
  void OpenStudy(const std::string& path);
  void OpenBtnClick();
  void OpenZipBtnClick();
  // Converts the ticked rows into the output folder (asked for when none is chosen yet).
  void ConvertBtnClick();
  // Asks for the dataset folder and shows where each reconstruction would go.
  void PlanBidsBtnClick();
  // Writes the dataset just planned.
  void WriteBidsBtnClick();
  void CancelBtnClick();
  void OpenFolderBtnClick();
  void SetOutputFolder(const std::string& folder);
  void SetTicked(int row, bool ticked);

  const std::string& StudyPath() const { return study_; }
  const std::vector<palomir::ReconstructionInfo>& Rows() const { return rows_; }
  int PicturesDrawn() const { return picturesDrawn_; }
  bool PicturesDone() const { return picturesDrawn_ == static_cast<int>(rows_.size()); }
  bool Busy() const { return worker_.joinable(); }
  // What the last run wrote (images, headers, sidecars, tables) and the report it gave.
  const std::vector<std::string>& Written() const { return written_; }
  const std::optional<palomir::BidsReport>& BidsPlan() const { return plan_; }
  std::string ReportText() const;
  // Called once a run ends (the main window waits for it before closing).
  std::function<void()> onWorkEnded;
  // Whether another window's run is going on: the engine's runs are one at a time.
  std::function<bool()> otherRunGoing;

  QPushButton* OpenBtn;
  QPushButton* OpenZipBtn;
  QLabel* StudyLabel;
  QTableWidget* Table;
  QLabel* Views[3];
  QLabel* ViewCaptions[3];
  QSlider* SliceSlider;
  QSlider* VolumeSlider;
  QLabel* Facts;
  QComboBox* FormatBox;
  QComboBox* OrientBox;
  QCheckBox* X10Check;
  QCheckBox* SplitCheck;
  QPushButton* OutputBtn;
  QLabel* OutputLabel;
  QPushButton* ConvertBtn;
  QPushButton* PlanBidsBtn;
  QPushButton* WriteBidsBtn;
  QProgressBar* Progress;
  QPushButton* CancelBtn;
  QPlainTextEdit* Report;
  QPushButton* OpenFolderBtn;

 protected:
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  class WorkServices;
  void CreateControls();
  void ShowRowPreview();
  void ShowPlane(int view);
  // The world axis each view is at right angles to: the slices' own first.
  int normals_[3] = {2, 0, 1};
  void StartPictures();
  void StopPictures();
  // Runs body on the worker thread, then done on this one.
  void StartWork(const std::string& status, std::function<void(WorkServices&)> body,
                 std::function<void()> done);
  void EndWork();
  void SetBusy(bool busy);
  void ShowMessage(const std::string& text);
  // No run of this window or another is going on; the user is told when another is.
  bool MayStart();
  std::optional<std::string> ChooseFolder(const std::string& what);
  palomir::BidsOptions BidsRunOptions() const;
  void ShowBidsColumn(const palomir::BidsReport& report);
  std::string SeriesId(const palomir::ReconstructionInfo& info) const;
  void ShowReport(const std::string& text);

  Seams seams_;
  std::string study_;
  std::string outputFolder_;
  std::string dataset_;
  std::string openFolder_;  // where "Open folder" opens
  std::vector<palomir::ReconstructionInfo> rows_;
  int picturesDrawn_ = 0;
  unsigned generation_ = 0;  // of the listing the pictures belong to
  std::thread pictures_;
  std::atomic<bool> stopPictures_{false};
  std::thread worker_;
  std::shared_ptr<WorkServices> services_;
  std::function<void()> workDone_;
  QTimer* progressTimer_ = nullptr;
  std::vector<std::string> written_;
  std::optional<palomir::BidsReport> plan_;
  std::string reportText_;
};
