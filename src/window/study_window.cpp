/*
 * Runs a window that lists the reconstructions of one study, shows previews of the selected one,
 * and converts ticked rows or plans and writes a BIDS dataset. The GUI thread owns the widgets,
 * rows_ and plan_. One thread reads the table's pictures and posts each back, stamped with a
 * generation number, and one worker at a time runs a conversion or BIDS job. Click handlers copy
 * what a job needs, then StartWork runs its body on the worker, which reports through a
 * WorkServices object that a timer polls. EndWork, back on the GUI thread, joins the worker and
 * calls the job's done step, which builds the report. Writing a dataset needs a plan first, and
 * opening another study discards the plan.
 */
#include "window/study_window.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileDialog>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QMimeData>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSlider>
#include <QSplitter>
#include <QTableWidget>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <exception>

#include "bids/bids_dataset.h"
#include "common/null_services.h"
#include "common/paths.h"
#include "common/window_services.h"
#include "conversion/formats.h"
#include "conversion/travic.h"
#include "nifti/world_preview.h"
#include "series/data_scale.h"
#include "series/series_preview.h"

namespace {

// Table rows are this plus 6 pixels high, so 70.
constexpr int kThumbnail = 64;  // pixels of a row's picture, its longer side
constexpr int kView = 160;      // pixels of each plane of the larger view

// The text inside the window is bytes in the file system's encoding, since messages and reports
// carry paths. Whole messages pass through here on their way to a widget, and Encode takes chosen
// paths the other way.
QString Decode(const std::string& bytes) {
  return QFile::decodeName(QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())));
}

std::string Encode(const QString& text) {
  return QFile::encodeName(text).toStdString();
}

// A plane as a picture whose sides keep the voxels' proportions, its longer side side pixels.
QImage PlaneImage(const palomir::PreviewPlane& plane, double across, double down, int side) {
  // An empty plane gives a null image. StartPictures tests for that with isNull and writes "no
  // picture" in the cell.
  if (plane.width < 1 || plane.height < 1) return {};
  QImage image(plane.width, plane.height, QImage::Format_Grayscale8);
  // Copied row by row because QImage pads each scan line to a multiple of four bytes: a plane 5
  // wide has lines of 8 bytes, so one block copy would skew the picture.
  for (int r = 0; r < plane.height; ++r)
    std::copy_n(plane.values.begin() + static_cast<std::ptrdiff_t>(r) * plane.width, plane.width,
                image.scanLine(r));
  // Physical width and height, with a voxel side that is zero or negative counted as 1. A plane of
  // 100 x 50 voxels of 0.1 x 0.2 measures 10 x 10, so with side 64 the scale is 6.4 and the
  // picture is a 64 x 64 square.
  const double w = plane.width * (across > 0 ? across : 1.0);
  const double h = plane.height * (down > 0 ? down : 1.0);
  const double scale = side / std::max(w, h);
  // At least one pixel each way, so a very narrow plane does not round to a side of 0 and vanish.
  return image.scaled(std::max(1, static_cast<int>(std::lround(w * scale))),
                      std::max(1, static_cast<int>(std::lround(h * scale))), Qt::IgnoreAspectRatio,
                      Qt::SmoothTransformation);
}

// A file name of one reconstruction: its scan folder (a nested one with '_' for each
// separator), then its number.
std::string SeriesStem(const palomir::ReconstructionInfo& info) {
  // Scan "a/5" with reco "1" gives "a_5_1". With the separators replaced, a nested scan yields a
  // single file name in the output folder and not a path into subfolders.
  std::string stem = info.scan;
  for (char& c : stem)
    if (palomir::IsPathSeparator(c)) c = '_';
  if (!info.reco.empty()) stem += "_" + info.reco;
  return stem;
}

// Six significant digits, with an exponent where that is shorter: 0.5 stays "0.5" and 1234567
// becomes "1.23457e+06".
std::string Number(double v) {
  return QString::number(v, 'g', 6).toStdString();
}

// Stops at one character, so a bare root "/" survives. The study's name is taken as the last part
// of this path, which is why "/data/m1/" is cut to "/data/m1" before it is stored.
std::string WithoutTrailingSeparators(std::string path) {
  while (path.size() > 1 && palomir::IsPathSeparator(path.back())) path.pop_back();
  return path;
}

// A plan and a real run share the same outcomes; planned only changes the wording of Written and
// Failed. The empty string after the switch covers a value outside the four cases.
const char* OutcomeTitle(palomir::BidsOutcome outcome, bool planned) {
  switch (outcome) {
    case palomir::BidsOutcome::Written:
      return planned ? "Would be written" : "Written";
    case palomir::BidsOutcome::Present:
      return "Already in the dataset";
    case palomir::BidsOutcome::Skipped:
      return "Skipped";
    case palomir::BidsOutcome::Failed:
      return planned ? "Would fail" : "Not written";
  }
  return "";
}

// The run's report as the command line lists it, grouped by what became of each series.
std::string BidsReportText(const palomir::BidsReport& report, bool planned) {
  // Goes through the series once per outcome, so the groups come in a fixed order whatever the
  // order of the series. A group without series gets no heading.
  std::string text;
  for (const palomir::BidsOutcome outcome :
       {palomir::BidsOutcome::Written, palomir::BidsOutcome::Present, palomir::BidsOutcome::Skipped,
        palomir::BidsOutcome::Failed}) {
    std::string lines;
    // Counts series, not lines: one series with two images adds two lines but raises n by one.
    std::size_t n = 0;
    for (const auto& s : report.series) {
      if (s.outcome != outcome) continue;
      ++n;
      // The reason is printed only for a series without images; one with images is listed by their
      // names alone.
      if (s.images.empty())
        lines += "  " + s.series + " (" + (s.protocol.empty() ? "no protocol" : s.protocol) + ", " +
                 (s.method.empty() ? "no method" : s.method) + "): " + s.reason + "\n";
      for (const auto& image : s.images) lines += "  " + s.series + ": " + image + "\n";
    }
    if (n > 0)
      text +=
          std::string(OutcomeTitle(outcome, planned)) + " (" + std::to_string(n) + "):\n" + lines;
  }
  for (const std::string& m : report.failedStudies) text += m + "\n";
  return text;
}

}  // namespace

// Keeps the whole text in a property beside the shortened one, so resizeEvent can shorten it
// afresh for the new width and not cut an already cut text. The tooltip appears only when
// something was left out.
void SetElidedText(QLabel* label, const QString& text, int width) {
  label->setProperty("fullText", text);
  const QString shown = label->fontMetrics().elidedText(text, Qt::ElideMiddle, std::max(width, 1));
  label->setText(shown);
  label->setToolTip(shown == text ? QString() : text);
}

// What a run in the background tells the window: its messages kept for the report, its
// progress read by the window's timer, and Cancel as the engine's stop.
class StudyWindow::WorkServices final : public palomir::WindowServices {
 public:
  // The prefix is joined on when the message arrives, so messages already kept don't change when
  // the run moves on to the next series.
  void ShowMessage(const std::string& text) override {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.push_back(prefix_ + text);
  }
  bool AskOutputName(std::string&) override { return false; }  // every name is given
  void SetStatusText(const std::string& text) override {
    std::lock_guard<std::mutex> lock(mutex_);
    status_ = text;
  }
  // Left empty, like ProcessPendingEvents: these calls come from the worker thread, which must not
  // touch widgets, and the GUI thread's own event loop keeps painting meanwhile.
  void RepaintWindow() override {}
  // Negative maxima become 0, which the progress timer reads as "no progress known" and so does
  // not divide by.
  void SetProgressMax(int max) override { progressMax = std::max(max, 0); }
  void SetProgressPosition(int position) override { progressPosition = position; }
  void ProcessPendingEvents() override {}
  bool StopRequested() override { return stop; }

  void SetPrefix(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(mutex_);
    prefix_ = prefix;
  }
  // Returns a copy made under the lock, so the caller can go through it while the worker adds
  // more.
  std::vector<std::string> Messages() {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }
  std::string Status() {
    std::lock_guard<std::mutex> lock(mutex_);
    return status_;
  }

  // Set on the GUI thread by Cancel or the destructor and read on the worker. Nothing lowers it
  // again: StartWork makes a new object for each run, so a cancelled run does not stop the next.
  std::atomic<bool> stop{false};
  std::atomic<int> progressMax{0}, progressPosition{0};
  // The share of the bar already finished. Only the job bodies set these; a job that leaves them
  // at 0 is drawn as a single series.
  std::atomic<int> seriesDone{0}, seriesCount{0};

 private:
  // Guards the strings and the message list, which both threads use. The counters above are
  // atomics and need no lock.
  std::mutex mutex_;
  std::vector<std::string> messages_;
  std::string status_, prefix_;
};

// Qt::Window makes this a window of its own even when it has a parent.
StudyWindow::StudyWindow(Seams seams, QWidget* parent)
    : QWidget(parent, Qt::Window), seams_(std::move(seams)) {
  setWindowTitle(QStringLiteral("Palomir study"));
  setAcceptDrops(true);
  CreateControls();
  resize(1200, 720);
}

// Both threads use this object and must be joined before its members go, and destroying a
// std::thread that is still joinable would end the program. The stop flag is raised first to
// shorten the wait, but closing still blocks until the worker returns. Calls it has queued to this
// window are dropped by Qt with the object.
StudyWindow::~StudyWindow() {
  StopPictures();
  if (services_) services_->stop = true;
  if (worker_.joinable()) worker_.join();
}

// Builds the widgets first and connects the signals last, so filling the boxes and setting ranges
// here does not run the handlers on a half-built window.
void StudyWindow::CreateControls() {
  auto* top = new QVBoxLayout(this);

  auto* studyRow = new QHBoxLayout;
  OpenBtn = new QPushButton(QStringLiteral("Open study..."), this);
  OpenZipBtn = new QPushButton(QStringLiteral("Open zip..."), this);
  StudyLabel = new QLabel(this);
  // With the Ignored policy a long path does not widen the window: the layout sets the label's
  // width and the text is shortened to fit it.
  StudyLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  SetElidedText(StudyLabel, QStringLiteral("Open a study folder or zip, or drop one here"), 600);
  studyRow->addWidget(OpenBtn);
  studyRow->addWidget(OpenZipBtn);
  studyRow->addWidget(StudyLabel, 1);
  top->addLayout(studyRow);

  auto* splitter = new QSplitter(Qt::Horizontal, this);
  Table = new QTableWidget(0, ColumnCount, splitter);
  Table->setHorizontalHeaderLabels({"", "Scan", "Reco", "Protocol", "Method", "Matrix", "Slices",
                                    "Volumes", "TR ms", "TE ms", "Voxel mm", "BIDS", "Note"});
  Table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  Table->setSelectionBehavior(QAbstractItemView::SelectRows);
  Table->setSelectionMode(QAbstractItemView::SingleSelection);
  Table->setIconSize(QSize(kThumbnail, kThumbnail));
  Table->verticalHeader()->setDefaultSectionSize(kThumbnail + 6);
  Table->verticalHeader()->hide();
  Table->setColumnWidth(Picture, kThumbnail + 36);
  Table->horizontalHeader()->setStretchLastSection(true);

  auto* side = new QWidget(splitter);
  auto* sideLayout = new QVBoxLayout(side);
  auto* views = new QHBoxLayout;
  auto* captions = new QHBoxLayout;
  // View 0 shows the acquired slices and follows the slice slider; views 1 and 2 show the planes
  // across them.
  for (int v = 0; v < 3; ++v) {
    Views[v] = new QLabel(side);
    Views[v]->setFixedSize(kView, kView);
    Views[v]->setAlignment(Qt::AlignCenter);
    Views[v]->setStyleSheet(QStringLiteral("background: black; color: #bbb;"));
    views->addWidget(Views[v]);
    ViewCaptions[v] = new QLabel(side);
    ViewCaptions[v]->setFixedWidth(kView);
    ViewCaptions[v]->setAlignment(Qt::AlignCenter);
    captions->addWidget(ViewCaptions[v]);
  }
  sideLayout->addLayout(views);
  sideLayout->addLayout(captions);
  // The slider is passed by reference to the pointer, so the member itself is set. Its range stays
  // 0 to 0 until ShowRowPreview knows the series.
  const auto sliderRow = [&](const char* caption, QSlider*& slider) {
    auto* row = new QHBoxLayout;
    row->addWidget(new QLabel(QString::fromLatin1(caption), side));
    slider = new QSlider(Qt::Horizontal, side);
    slider->setRange(0, 0);
    row->addWidget(slider, 1);
    sideLayout->addLayout(row);
  };
  sliderRow("Slice", SliceSlider);
  sliderRow("Volume", VolumeSlider);
  Facts = new QLabel(side);
  Facts->setTextInteractionFlags(Qt::TextSelectableByMouse);
  Facts->setAlignment(Qt::AlignTop | Qt::AlignLeft);
  Facts->setWordWrap(true);
  sideLayout->addWidget(Facts, 1);
  splitter->addWidget(Table);
  splitter->addWidget(side);
  splitter->setStretchFactor(0, 1);
  splitter->setSizes({780, 3 * kView + 40});
  top->addWidget(splitter, 1);

  auto* options = new QHBoxLayout;
  FormatBox = new QComboBox(this);
  // Items are added in the order of OutputFormats(), and ConvertBtnClick uses the box's index to
  // pick from that list again. Sorting or filtering the box would pick the wrong format.
  for (const palomir::FormatHandler* format : palomir::OutputFormats()) {
    const std::string filter = format->ChooserFilter();
    // The item shows the part of the chooser filter before the first '|', or the whole filter if
    // it has none.
    FormatBox->addItem(Decode(filter.substr(0, filter.find('|'))));
  }
  OrientBox = new QComboBox(this);
  OrientBox->addItems({"Scanner's axes", "Animal's axes"});
  OrientBox->setToolTip(QStringLiteral("NIfTI-1 files and BIDS datasets: the world axes"));
  X10Check = new QCheckBox(QStringLiteral("Voxel sizes x10"), this);
  X10Check->setChecked(true);  // Analyze, the first format, is x10 by default
  SplitCheck = new QCheckBox(QStringLiteral("Convert 4D to 3D"), this);
  OutputBtn = new QPushButton(QStringLiteral("Output folder..."), this);
  OutputLabel = new QLabel(this);
  OutputLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  ConvertBtn = new QPushButton(QStringLiteral("Convert ticked"), this);
  PlanBidsBtn = new QPushButton(QStringLiteral("Make BIDS dataset..."), this);
  WriteBidsBtn = new QPushButton(QStringLiteral("Write dataset"), this);
  WriteBidsBtn->setEnabled(false);
  for (QWidget* w :
       std::initializer_list<QWidget*>{FormatBox, OrientBox, X10Check, SplitCheck, OutputBtn})
    options->addWidget(w);
  options->addWidget(OutputLabel, 1);
  options->addWidget(ConvertBtn);
  options->addWidget(PlanBidsBtn);
  options->addWidget(WriteBidsBtn);
  top->addLayout(options);

  auto* progressRow = new QHBoxLayout;
  Progress = new QProgressBar(this);
  Progress->setRange(0, 1);
  Progress->setValue(0);
  CancelBtn = new QPushButton(QStringLiteral("Cancel"), this);
  CancelBtn->setEnabled(false);
  OpenFolderBtn = new QPushButton(QStringLiteral("Open folder"), this);
  OpenFolderBtn->setEnabled(false);
  progressRow->addWidget(Progress, 1);
  progressRow->addWidget(CancelBtn);
  progressRow->addWidget(OpenFolderBtn);
  top->addLayout(progressRow);
  Report = new QPlainTextEdit(this);
  Report->setReadOnly(true);
  // Past this many lines the widget drops the oldest; reportText_ still holds the full text.
  Report->setMaximumBlockCount(100000);
  Report->setFixedHeight(Report->fontMetrics().lineSpacing() * 7 + 12);
  top->addWidget(Report);

  progressTimer_ = new QTimer(this);
  progressTimer_->setInterval(50);
  // Polls the run's counters on the GUI thread, so the worker needs no signals of its own for
  // progress.
  connect(progressTimer_, &QTimer::timeout, this, [this] {
    if (!services_) return;
    const int count = services_->seriesCount, done = services_->seriesDone;
    const int max = services_->progressMax, at = services_->progressPosition;
    // Each series a share of the bar, filled by its own progress.
    constexpr int kShare = 1000;
    // With 4 series, 1 done and the current one at 50 of 200, the range is 4000 and the value 1000
    // + 250 = 1250. A count of 0 is drawn as 1, so the range is not empty.
    Progress->setRange(0, std::max(1, count) * kShare);
    // Multiplied in 64 bits because a position above about 2.1 million times 1000 overflows an
    // int.
    const int within = max > 0 ? static_cast<int>(std::min<long long>(
                                     kShare, static_cast<long long>(at) * kShare / max))
                               : 0;
    // The cap matters between two series and at the end: seriesDone has gone up while the position
    // still stands at the finished series' end, so 4 of 4 would give 5000 in a range of 4000.
    Progress->setValue(std::min(Progress->maximum(), done * kShare + within));
    Progress->setFormat(Decode(services_->Status()).isEmpty()
                            ? QStringLiteral("%p%")
                            : QStringLiteral("%p%  ") + Decode(services_->Status()));
  });

  connect(OpenBtn, &QPushButton::clicked, this, [this] { OpenBtnClick(); });
  connect(OpenZipBtn, &QPushButton::clicked, this, [this] { OpenZipBtnClick(); });
  connect(ConvertBtn, &QPushButton::clicked, this, [this] { ConvertBtnClick(); });
  connect(PlanBidsBtn, &QPushButton::clicked, this, [this] { PlanBidsBtnClick(); });
  connect(WriteBidsBtn, &QPushButton::clicked, this, [this] { WriteBidsBtnClick(); });
  connect(CancelBtn, &QPushButton::clicked, this, [this] { CancelBtnClick(); });
  connect(OpenFolderBtn, &QPushButton::clicked, this, [this] { OpenFolderBtnClick(); });
  connect(OutputBtn, &QPushButton::clicked, this, [this] {
    if (const auto folder = ChooseFolder("output")) SetOutputFolder(*folder);
  });
  connect(FormatBox, &QComboBox::currentIndexChanged, this, [this](int index) {
    // The command line's default: Analyze in the window's x10, NIfTI-1 in millimetres; the
    // orientation is NIfTI-1's only.
    const auto formats = palomir::OutputFormats();
    const bool nifti = index >= 0 && formats[static_cast<std::size_t>(index)]->HasOrientation();
    X10Check->setChecked(!nifti);
  });
  // Also runs when the table is emptied and no row is current; ShowRowPreview returns at once
  // then.
  connect(Table, &QTableWidget::currentCellChanged, this, [this] { ShowRowPreview(); });
  connect(OrientBox, &QComboBox::currentIndexChanged, this, [this] { ShowRowPreview(); });
  connect(SliceSlider, &QSlider::valueChanged, this, [this] { ShowPlane(0); });
  // The volume changes what the three views show, whereas the slice slider above moves only view
  // 0.
  connect(VolumeSlider, &QSlider::valueChanged, this, [this] {
    for (int v = 0; v < 3; ++v) ShowPlane(v);
  });
  SetOutputFolder("");
}

void StudyWindow::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  for (QLabel* label : {StudyLabel, OutputLabel})
    SetElidedText(label, label->property("fullText").toString(), label->width());
}

// A message function in seams_ takes the place of the modal box, so the window can be driven
// without anyone there to click OK.
void StudyWindow::ShowMessage(const std::string& text) {
  if (seams_.message) {
    seams_.message(text);
    return;
  }
  QMessageBox box(QMessageBox::NoIcon, QStringLiteral("Palomir converter"), Decode(text),
                  QMessageBox::Ok, this);
  // Messages hold paths and reasons, which Qt would otherwise lay out as rich text if they looked
  // like markup.
  box.setTextFormat(Qt::PlainText);
  box.exec();
}

// The word picks the dialog: "zip" asks for a file, "study", "dataset" and "output" for a folder.
// No value means the user cancelled, and callers then leave things as they were. A chooser in
// seams_ replaces the dialogs and gets the same word.
std::optional<std::string> StudyWindow::ChooseFolder(const std::string& what) {
  if (seams_.chooseFolder) return seams_.chooseFolder(what);
  if (what == "zip") {
    // A zip reads as the folder it holds, so the study in it opens like one on disk.
    const QString chosen = QFileDialog::getOpenFileName(
        this, QStringLiteral("Open a zipped study"), QString(),
        QStringLiteral("Zipped studies (*.zip *.ZIP *.PvDatasets *.pvdatasets);;All files (*)"),
        nullptr, QFileDialog::DontUseNativeDialog);
    if (chosen.isEmpty()) return std::nullopt;
    return Encode(chosen);
  }
  const QString title = what == "study"     ? QStringLiteral("Open a study folder")
                        : what == "dataset" ? QStringLiteral("The BIDS dataset folder")
                                            : QStringLiteral("The output folder");
  const QString chosen = QFileDialog::getExistingDirectory(this, title,
                                                           Decode(what == "output" ? outputFolder_
                                                                  : what == "dataset" ? dataset_
                                                                                      : ""),
                                                           QFileDialog::DontUseNativeDialog);
  if (chosen.isEmpty()) return std::nullopt;
  return Encode(chosen);
}

// An empty folder stands for "not chosen yet"; ConvertBtnClick asks for one then.
void StudyWindow::SetOutputFolder(const std::string& folder) {
  outputFolder_ = folder;
  SetElidedText(OutputLabel,
                folder.empty() ? QStringLiteral("(no output folder yet)") : Decode(folder),
                OutputLabel->width());
}

void StudyWindow::OpenBtnClick() {
  if (const auto folder = ChooseFolder("study")) OpenStudy(*folder);
}

void StudyWindow::OpenZipBtnClick() {
  if (const auto zip = ChooseFolder("zip")) OpenStudy(*zip);
}

// Replaces the open study. A path that does not exist is refused before anything changes, so the
// earlier study stays. After that the order matters: the picture thread ends, rows_ and the
// generation change, the table is filled, and only then do new pictures start and a row become
// current. Refused during a run, whose done step matches its report against rows_.
// "/data/m1/subject" opens "/data/m1".
void StudyWindow::OpenStudy(const std::string& given) {
  if (Busy()) return;
  std::string path = given;
  // A subject file stands for its study.
  if (palomir::FileExists(path) && palomir::FileNamePart(path) == "subject")
    path = palomir::FolderPart(path);
  path = WithoutTrailingSeparators(path);
  // A plain file is accepted too, since a zipped study is opened by the path of the zip.
  if (!palomir::FolderExists(path) && !palomir::FileExists(path)) {
    ShowMessage("There is no study at " + given + ".");
    return;
  }
  StopPictures();
  study_ = path;
  // The plan belongs to the study that was open, so Write dataset goes off until a new one is
  // made.
  plan_.reset();
  WriteBidsBtn->setEnabled(false);
  SetElidedText(StudyLabel, Decode(path), StudyLabel->width());
  setWindowTitle(Decode(palomir::FileNamePart(path)) + QStringLiteral(" - Palomir study"));
  // If ListStudy throws, this stays empty: the message is shown, the table is cleared and the
  // summary reads "0 reconstructions".
  palomir::StudyListing listing;
  try {
    listing = palomir::ListStudy(path);
  } catch (const std::exception& e) {
    ShowMessage(e.what());
  }
  rows_ = listing.entries;
  // Pictures of the former study may still wait in the event queue after their thread has ended.
  // They carry the old number and are discarded on arrival, so they don't land in the new rows.
  ++generation_;
  picturesDrawn_ = 0;
  // Going through 0 rows drops the old items with their ticks and icons, and leaves no current
  // cell, so choosing row 0 below counts as a change.
  Table->setRowCount(0);
  Table->setRowCount(static_cast<int>(rows_.size()));
  for (int r = 0; r < static_cast<int>(rows_.size()); ++r) {
    const palomir::ReconstructionInfo& info = rows_[static_cast<std::size_t>(r)];
    // The order must match the column enum and the header labels in CreateControls. The BIDS cell
    // stays empty until ShowBidsColumn fills it.
    const std::string values[ColumnCount] = {
        "",          info.scan,    info.reco,           info.protocol, info.method,    info.matrix,
        info.slices, info.volumes, info.repetitionTime, info.echoTime, info.voxelSize, "",
        info.note};
    // A series that would not convert keeps its facts, greyed, with the reason.
    const bool converts = info.note.empty() && info.hasReco;
    for (int c = 0; c < ColumnCount; ++c) {
      auto* item = new QTableWidgetItem(Decode(values[c]));
      Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
      // Only rows that convert get a box. The others have no check state, which reads as
      // unchecked, so ConvertBtnClick passes over them without a test of its own.
      if (c == Picture && converts) {
        flags |= Qt::ItemIsUserCheckable;
        item->setCheckState(Qt::Unchecked);
      }
      item->setFlags(flags);
      if (!converts) {
        item->setForeground(palette().color(QPalette::Disabled, QPalette::Text));
        item->setToolTip(Decode(info.note.empty() ? "no reco file" : info.note));
      }
      Table->setItem(r, c, item);
    }
  }
  Table->resizeColumnsToContents();
  Table->setColumnWidth(Picture, kThumbnail + 36);
  std::string summary = std::to_string(rows_.size()) + " reconstruction" +
                        (rows_.size() == 1 ? "" : "s") + " in " + path + ".";
  if (listing.truncated) summary += " The listing stopped at its bounds: some may be missing.";
  for (const std::string& folder : listing.unreadable)
    summary += "\nThis folder cannot be read: " + folder;
  ShowReport(summary);
  StartPictures();
  // Comes last because it triggers ShowRowPreview, which reads rows_ and study_.
  if (!rows_.empty()) Table->setCurrentCell(0, Scan);
}

// Waits for the series being read to finish, then lowers the flag so the next thread does not stop
// at its first test. Does nothing much if no thread is running.
void StudyWindow::StopPictures() {
  stopPictures_ = true;
  if (pictures_.joinable()) pictures_.join();
  stopPictures_ = false;
}

// Expects pictures_ to be joined already, because assigning to a joinable std::thread ends the
// program; OpenStudy calls StopPictures first.
void StudyWindow::StartPictures() {
  // The thread works on its own copy of the folders and does not read rows_. Folder i belongs to
  // table row i.
  std::vector<std::string> folders;
  for (const auto& info : rows_) folders.push_back(info.folder);
  const unsigned generation = generation_;
  pictures_ = std::thread([this, folders, generation] {
    for (std::size_t i = 0; i < folders.size() && !stopPictures_; ++i) {
      const palomir::SeriesPreview p =
          palomir::ReadSeriesPreview(folders[i], palomir::PreviewAxis::Slice, -1, 0, 16u << 20);
      // Scaling is done here, off the GUI thread, as QImage allows. The QPixmap is made in the
      // queued call, because pixmaps belong to the GUI thread.
      const QImage image = p.problem.empty()
                               ? PlaneImage(p.plane, p.plane.across, p.plane.down, kThumbnail)
                               : QImage();
      const QString problem = Decode(p.problem);
      const int row = static_cast<int>(i);
      QMetaObject::invokeMethod(
          this,
          [this, generation, row, image, problem] {
            // Runs on the GUI thread, where generation_ is also changed, so the comparison needs
            // no lock.
            if (generation != generation_) return;
            if (QTableWidgetItem* item = Table->item(row, Picture)) {
              if (!image.isNull())
                item->setIcon(QIcon(QPixmap::fromImage(image)));
              else
                item->setText(QStringLiteral("no picture"));
              if (!problem.isEmpty())
                item->setToolTip(item->toolTip().isEmpty() ? problem
                                                           : item->toolTip() + "\n" + problem);
            }
            // Counts rows dealt with, including those that got "no picture".
            ++picturesDrawn_;
          },
          Qt::QueuedConnection);
    }
  });
}

// Fills the side panel for the current row: finds which world axis the slices lie across, sets the
// sliders, draws the three views through ShowPlane, then writes the facts. The files are read on
// the GUI thread.
void StudyWindow::ShowRowPreview() {
  const int row = Table->currentRow();
  if (row < 0 || row >= static_cast<int>(rows_.size())) return;
  const palomir::ReconstructionInfo& info = rows_[static_cast<std::size_t>(row)];
  const bool animal = OrientBox->currentIndex() == 1;
  // This first read serves to learn the orientation, the volume count and the grey range; the
  // slice count comes from the second read, made along the axis found here.
  const palomir::WorldPreview world = palomir::ReadWorldPreview(info.folder, 2, -1, 0, animal);
  const palomir::SeriesPreview& p = world.preview;
  // The acquired slices first, in the world's axes; then the two planes across them.
  normals_[0] = world.worldOfSlices;
  // Puts the two remaining axes into views 1 and 2 in rising order: slices across axis 1 give
  // normals_ = {1, 0, 2}. worldOfSlices must be 0, 1 or 2, so that exactly two axes are left for
  // the two places.
  for (int n = 0, v = 1; n < 3; ++n)
    if (n != normals_[0]) normals_[v++] = n;
  const palomir::WorldPreview along =
      palomir::ReadWorldPreview(info.folder, normals_[0], -1, 0, animal);
  {
    // Without the blockers each range or value change would call ShowPlane while the other slider
    // still held the former row's position. The loop below then draws each view once.
    const QSignalBlocker a(SliceSlider), b(VolumeSlider);
    SliceSlider->setRange(0, std::max(0, along.planes - 1));
    // Starts in the middle: 15 planes give a range of 0 to 14 and position 7. With no planes both
    // ends and the value are 0.
    SliceSlider->setValue(along.planes / 2);
    VolumeSlider->setRange(0, std::max(0, p.volumes - 1));
    VolumeSlider->setValue(0);
  }
  static const char* const kScanner[3] = {"x (L-R)", "y (P-A)", "z (I-S)"};
  static const char* const kAnimal[3] = {"x (right)", "y (rostral)", "z (dorsal)"};
  for (int v = 0; v < 3; ++v) {
    ViewCaptions[v]->setText(
        world.stored ? (v == 0 ? QStringLiteral("stored slices (oblique)") : QString())
                     : QStringLiteral("across ") +
                           QString::fromLatin1((animal ? kAnimal : kScanner)[normals_[v]]));
    ShowPlane(v);
  }

  palomir::NullServices quiet;
  const palomir::DataScale scale =
      palomir::ReadDataScaleFile(quiet, palomir::JoinPath(info.folder, "visu_pars"));
  std::string facts = "Scan " + info.scan + (info.reco.empty() ? "" : ", reco " + info.reco) +
                      ": " + info.protocol + " (" + info.method + ")\n" + "Matrix " + info.matrix +
                      ", " + info.slices + " slices, " + info.volumes + " volumes, " +
                      info.wordType + "\nVoxel " + info.voxelSize + " mm, field of view " +
                      info.fieldOfView + " mm\nTR " + info.repetitionTime + " ms, TE " +
                      info.echoTime + " ms\nPosition " + info.subjectPosition +
                      "\nScale: the scanner's value is stored x " + Number(scale.slope) + " + " +
                      Number(scale.offset) + "\n";
  if (p.problem.empty())
    facts += "Shown black to white: " + Number(p.plane.low) + " to " + Number(p.plane.high) +
             " (the scanner's values)\n";
  else
    facts += "No picture: " + p.problem + "\n";
  if (!info.note.empty()) facts += "Not converted: " + info.note + "\n";
  if (plan_) {
    // Series are matched to the plan by this text, so it must be spelled as the BIDS report spells
    // it.
    const std::string id = SeriesId(info);
    for (const auto& s : plan_->series)
      if (s.series == id) {
        facts += "BIDS: ";
        if (s.images.empty()) facts += s.reason;
        for (const auto& image : s.images) facts += image + " ";
        facts += "\n";
      }
  } else {
    facts += "BIDS: make a BIDS dataset to see where it would go\n";
  }
  Facts->setText(Decode(facts));
}

// Reads the plane anew for each call, at the sliders' present positions and with the axes chosen
// in OrientBox. Relies on normals_, which ShowRowPreview sets for the current row before it calls
// this.
void StudyWindow::ShowPlane(int view) {
  const int row = Table->currentRow();
  if (row < 0 || row >= static_cast<int>(rows_.size())) return;
  const palomir::ReconstructionInfo& info = rows_[static_cast<std::size_t>(row)];
  const palomir::WorldPreview world =
      palomir::ReadWorldPreview(info.folder, normals_[view], view == 0 ? SliceSlider->value() : -1,
                                VolumeSlider->value(), OrientBox->currentIndex() == 1);
  const palomir::SeriesPreview& p = world.preview;
  // When the stored slices are shown as they are, there are no planes across them to draw, so
  // views 1 and 2 are blanked and lose the former row's picture.
  if (world.stored && view > 0) {
    Views[view]->setPixmap({});
    Views[view]->setText(QString());
    return;
  }
  if (!p.problem.empty()) {
    Views[view]->setPixmap({});
    Views[view]->setText(view == 0 ? QStringLiteral("no picture") : QString());
    return;
  }
  Views[view]->setPixmap(
      QPixmap::fromImage(PlaneImage(p.plane, p.plane.across, p.plane.down, kView)));
}

// A row without a box, or a row number outside the table, is left alone.
void StudyWindow::SetTicked(int row, bool ticked) {
  if (QTableWidgetItem* item = Table->item(row, Picture))
    if (item->flags() & Qt::ItemIsUserCheckable)
      item->setCheckState(ticked ? Qt::Checked : Qt::Unchecked);
}

// The key that joins a table row to a series in a BIDS report. Study "/data/m1", scan "5" and reco
// "1" give "m1/5/pdata/1"; without a reco it is "m1/5".
std::string StudyWindow::SeriesId(const palomir::ReconstructionInfo& info) const {
  const std::string name = palomir::FileNamePart(study_);
  return name + "/" + info.scan + (info.reco.empty() ? "" : "/pdata/" + info.reco);
}

// Keeps the text as given beside the widget's copy, so ReportText returns it free of decoding and
// of the widget's line limit.
void StudyWindow::ShowReport(const std::string& text) {
  reportText_ = text;
  Report->setPlainText(Decode(text));
}

std::string StudyWindow::ReportText() const {
  return reportText_;
}

// Switches the window between idle and running, including the progress timer. The table stays
// usable in a run, so rows can still be looked at.
void StudyWindow::SetBusy(bool busy) {
  for (QWidget* w :
       std::initializer_list<QWidget*>{OpenBtn, OpenZipBtn, ConvertBtn, PlanBidsBtn, FormatBox,
                                       OrientBox, X10Check, SplitCheck, OutputBtn})
    w->setEnabled(!busy);
  // Needs a plan as well as an idle window. EndWork calls this before the job's done step, so a
  // done step that sets or drops the plan must also set this button.
  WriteBidsBtn->setEnabled(!busy && plan_.has_value());
  CancelBtn->setEnabled(busy);
  if (busy) {
    OpenFolderBtn->setEnabled(false);
    Progress->setRange(0, 1);
    Progress->setValue(0);
    progressTimer_->start();
  } else {
    progressTimer_->stop();
    Progress->setFormat(QStringLiteral("%p%"));
  }
}

// Runs body on a new thread and done later on the GUI thread. The body may use only its
// WorkServices and what it captured, not widgets or members; results travel in shared objects held
// by both functions. Callers must have passed MayStart, because assigning over a worker that is
// still joinable would end the program.
void StudyWindow::StartWork(const std::string& status, std::function<void(WorkServices&)> body,
                            std::function<void()> done) {
  // Kept after the run, since done steps read the messages and the stop flag from it. The next run
  // replaces it.
  services_ = std::make_shared<WorkServices>();
  workDone_ = std::move(done);
  SetBusy(true);
  ShowReport(status);
  // The thread holds its own share, so the object lives as long as the body uses it.
  std::shared_ptr<WorkServices> services = services_;
  worker_ = std::thread([this, services, body = std::move(body)] {
    try {
      // A throw also skips what is left of the body, such as the series not yet reached, but the
      // done step still runs with what was collected so far.
      body(*services);
    } catch (const std::exception& e) {
      // A file-layer failure ends the run; what it names is the report's last line.
      services->SetPrefix("");
      services->ShowMessage(e.what());
    }
    // Queued as the thread's last act, so the join in EndWork has next to nothing to wait for.
    QMetaObject::invokeMethod(
        this, [this] { EndWork(); }, Qt::QueuedConnection);
  });
}

// Joins first, which makes everything the worker wrote visible here and lets done steps read the
// shared results without a lock.
void StudyWindow::EndWork() {
  if (worker_.joinable()) worker_.join();
  // Moved out and cleared before the call, so the function and its captures are released when this
  // returns, and a done step could set a new workDone_ without overwriting the one being run.
  const std::function<void()> done = std::move(workDone_);
  workDone_ = nullptr;
  SetBusy(false);
  if (done) done();
  Progress->setValue(Progress->maximum());
  // The folder is checked on disk, because a run that failed early may not have made it. A
  // planning run does not set openFolder_, so the button then still leads to the last folder
  // converted or written to.
  OpenFolderBtn->setEnabled(!openFolder_.empty() && palomir::FolderExists(openFolder_));
  // Called last, when the report and the buttons already show the finished state.
  if (onWorkEnded) onWorkEnded();
}

// Only raises a flag. The run sees it through StopRequested and, when converting, between two
// series; the window stays busy until EndWork.
void StudyWindow::CancelBtnClick() {
  if (services_ && Busy()) {
    services_->stop = true;
    Progress->setFormat(QStringLiteral("Cancelling: the file being written is finished first"));
  }
}

void StudyWindow::OpenFolderBtnClick() {
  if (openFolder_.empty()) return;
  if (seams_.openFolder) {
    seams_.openFolder(openFolder_);
    return;
  }
  QDesktopServices::openUrl(QUrl::fromLocalFile(Decode(openFolder_)));
}

// The gate for the three buttons that start work. An unset otherRunGoing counts as no other run,
// and a refusal because of this window's own run is silent.
bool StudyWindow::MayStart() {
  if (Busy()) return false;
  if (otherRunGoing && otherRunGoing()) {
    ShowMessage("A conversion runs in the main window: wait for it to end.");
    return false;
  }
  return true;
}

// Gathers the ticked rows and the options on the GUI thread, then hands copies to the worker, so
// later changes to the table or the boxes don't affect a run in progress.
void StudyWindow::ConvertBtnClick() {
  if (!MayStart()) return;
  // For scan "5", reco "1": label "5/pdata/1" for the report, input the acqp file in the row's
  // folder, and name "5_1", which becomes the full output path once the folder is known.
  struct Job {
    std::string label, input, name;
  };
  std::vector<Job> jobs;
  const auto formats = palomir::OutputFormats();
  const palomir::FormatHandler* format =
      formats[static_cast<std::size_t>(std::max(0, FormatBox->currentIndex()))];
  for (int r = 0; r < static_cast<int>(rows_.size()); ++r) {
    const QTableWidgetItem* item = Table->item(r, Picture);
    if (!item || item->checkState() != Qt::Checked) continue;
    const palomir::ReconstructionInfo& info = rows_[static_cast<std::size_t>(r)];
    jobs.push_back({info.scan + (info.reco.empty() ? "" : "/pdata/" + info.reco),
                    palomir::JoinPath(info.folder, "acqp"), SeriesStem(info)});
  }
  if (jobs.empty()) {
    ShowMessage("Tick the series to convert first (the box beside each picture).");
    return;
  }
  // Asks again if the chosen folder has since been removed. Cancelling the dialog ends the click
  // with nothing started.
  if (outputFolder_.empty() || !palomir::FolderExists(outputFolder_)) {
    const auto folder = ChooseFolder("output");
    if (!folder) return;
    SetOutputFolder(*folder);
  }
  palomir::ConvertOptions options;
  options.scaleX10 = X10Check->isChecked();
  options.split = SplitCheck->isChecked();
  // The axes box stays enabled for the other formats too, so its choice is dropped here unless the
  // format has an orientation.
  options.animalAxes = format->HasOrientation() && OrientBox->currentIndex() == 1;
  const std::string folder = outputFolder_;
  for (Job& job : jobs) job.name = palomir::JoinPath(folder, job.name + format->Extension());
  openFolder_ = folder;
  written_.clear();

  // Shared by both functions below: the worker fills them, and the done step reads them after the
  // join. They are shared pointers because this method returns long before either has finished.
  auto written = std::make_shared<std::vector<palomir::WrittenFile>>();
  auto outcomes = std::make_shared<std::vector<std::string>>();
  auto completed = std::make_shared<int>(0);
  auto cancelled = std::make_shared<bool>(false);
  StartWork(
      "Converting " + std::to_string(jobs.size()) + " series into " + folder + "...",
      [jobs, options, written, outcomes, completed, cancelled](WorkServices& ws) {
        ws.seriesCount = static_cast<int>(jobs.size());
        for (const Job& job : jobs) {
          // Goes on through the list after a cancel, so each series left over still gets its line
          // in the report.
          if (ws.stop) {
            *cancelled = true;
            outcomes->push_back(job.label + ": not converted (cancelled)");
            continue;
          }
          ws.SetPrefix(job.label + ": ");
          // Cleared before each series, or the former one's full progress would be counted towards
          // this one.
          ws.progressMax = 0;
          ws.progressPosition = 0;
          // Named as the command line names an OUTPUT given to it.
          const palomir::OutputChoice output =
              palomir::ChooseOutput(job.name, palomir::NameSource::CommandLine);
          const palomir::RunResult result =
              palomir::Travic(ws, job.input, output, options, written.get());
          // A series that finishes after Cancel was pressed still counts as converted. If it was
          // the last one, nothing was cut short and the report begins "Done".
          if (result) {
            ++*completed;
            outcomes->push_back(job.label + ": converted to " + output.ImageName());
          } else {
            // A failure after Cancel marks the run as cancelled, but a reason given by the
            // conversion is shown in preference to "(cancelled)".
            if (ws.stop) *cancelled = true;
            outcomes->push_back(job.label + ": not converted" +
                                (result.reason().empty()
                                     ? std::string(ws.stop ? " (cancelled)" : "")
                                     : ": " + result.reason()));
          }
          ++ws.seriesDone;
        }
      },
      [this, jobs, written, outcomes, completed, cancelled, folder] {
        for (const auto& f : *written) written_.push_back(f.path);
        std::string text = (*cancelled ? "Cancelled: " : "Done: ") + std::to_string(*completed) +
                           " of " + std::to_string(jobs.size()) + " series converted into " +
                           folder + ".\n";
        for (const std::string& line : *outcomes) text += line + "\n";
        if (!written_.empty()) {
          text += "Files written:\n";
          for (const std::string& f : written_) text += "  " + f + "\n";
        }
        const std::vector<std::string> messages = services_->Messages();
        if (!messages.empty()) {
          text += "Messages:\n";
          for (const std::string& m : messages) text += "  " + m + "\n";
        }
        ShowReport(text);
      });
}

// Taken from the window at the moment of the call, for the plan and for the write alike. The
// format, x10 and split boxes play no part here.
palomir::BidsOptions StudyWindow::BidsRunOptions() const {
  palomir::BidsOptions options;
  options.dataset = dataset_;
  options.studies = {study_};
  options.convert.animalAxes = OrientBox->currentIndex() == 1;
  return options;
}

// Fills the BIDS column from a plan or a finished run. A row whose series is not in the report
// gets an empty cell, which also clears what an earlier report left.
void StudyWindow::ShowBidsColumn(const palomir::BidsReport& report) {
  for (int r = 0; r < static_cast<int>(rows_.size()); ++r) {
    const std::string id = SeriesId(rows_[static_cast<std::size_t>(r)]);
    std::string shown;
    for (const auto& s : report.series) {
      if (s.series != id) continue;
      if (!s.images.empty()) {
        shown = s.images.front();
        // Only the first image is named: three images show as the first one followed by "(+2)".
        if (s.images.size() > 1) shown += " (+" + std::to_string(s.images.size() - 1) + ")";
        if (s.outcome == palomir::BidsOutcome::Present) shown += " (there already)";
      } else {
        shown = std::string(s.outcome == palomir::BidsOutcome::Failed ? "fails: " : "skipped: ") +
                s.reason;
      }
    }
    if (QTableWidgetItem* item = Table->item(r, Bids)) {
      item->setText(Decode(shown));
      item->setToolTip(Decode(shown));
    }
  }
  Table->resizeColumnToContents(Bids);
}

// Works out where each series would go and keeps the result in plan_, which is what enables Write
// dataset. The folder is checked before dataset_ and plan_ change, so a cancelled dialog or a
// refused folder leaves an earlier plan in force.
void StudyWindow::PlanBidsBtnClick() {
  if (!MayStart()) return;
  if (study_.empty()) {
    ShowMessage("Open a study first.");
    return;
  }
  const auto chosen = ChooseFolder("dataset");
  if (!chosen) return;
  const std::string dataset = WithoutTrailingSeparators(*chosen);
  // As the command line refuses them: nothing is added to a folder of other files.
  if (palomir::FileExists(dataset)) {
    ShowMessage("The dataset must be a folder, not a file: " + dataset);
    return;
  }
  if (palomir::DatasetStateOf(dataset) == palomir::DatasetState::Other) {
    ShowMessage("The folder is not empty and not a dataset that palomir-convert wrote: " + dataset);
    return;
  }
  dataset_ = dataset;
  // Dropped before the run starts, so an old plan for another dataset can't stand while the new
  // one is being made.
  plan_.reset();
  const palomir::BidsOptions options = BidsRunOptions();
  auto report = std::make_shared<palomir::BidsReport>();
  StartWork(
      "Planning the dataset " + dataset + "...",
      [options, report](WorkServices& ws) { *report = palomir::PlanBids(ws, options); },
      [this, report, dataset] {
        plan_ = *report;
        ShowBidsColumn(*report);
        WriteBidsBtn->setEnabled(true);
        std::string text = "The plan for " + dataset +
                           " (nothing is written until Write dataset):\n" +
                           BidsReportText(*report, true);
        for (const std::string& m : services_->Messages()) text += m + "\n";
        ShowReport(text);
        // Must follow the setting of plan_: it rebuilds the facts of the current row, now with
        // their BIDS line.
        ShowRowPreview();
      });
}

// Needs a plan, but gives the run the options and not the plan itself.
void StudyWindow::WriteBidsBtnClick() {
  if (!plan_ || dataset_.empty() || !MayStart()) return;
  const palomir::BidsOptions options = BidsRunOptions();
  const std::string dataset = dataset_;
  openFolder_ = dataset;
  written_.clear();
  auto report = std::make_shared<palomir::BidsReport>();
  auto written = std::make_shared<std::vector<palomir::WrittenFile>>();
  StartWork(
      "Writing the dataset " + dataset + "...",
      [options, report, written](WorkServices& ws) {
        // The whole dataset is one share of the bar, filled by the progress the run reports.
        ws.seriesCount = 1;
        *report = palomir::RunBids(ws, options, written.get());
      },
      [this, report, written, dataset] {
        for (const auto& f : *written) written_.push_back(f.path);
        // A plan serves one write. The button needs switching off by hand because SetBusy, called
        // just before this step, saw the plan still there and enabled it.
        plan_.reset();
        WriteBidsBtn->setEnabled(false);
        ShowBidsColumn(*report);
        std::string text = std::string(services_->stop ? "Cancelled: " : "Done: ") +
                           (report->Complete() ? "" : "not everything was written; ") +
                           "the dataset " + dataset + ".\n" + BidsReportText(*report, false);
        const std::vector<std::string> messages = services_->Messages();
        if (!messages.empty()) {
          text += "Messages:\n";
          for (const std::string& m : messages) text += "  " + m + "\n";
        }
        ShowReport(text);
      });
}

// Takes exactly one local file or folder, and nothing during a run. Whether it is a study is left
// to OpenStudy after the drop.
void StudyWindow::dragEnterEvent(QDragEnterEvent* event) {
  const QMimeData* data = event->mimeData();
  if (!Busy() && data && data->urls().size() == 1 && data->urls().front().isLocalFile())
    event->acceptProposedAction();
  else
    event->ignore();
}

// Tests again what dragEnterEvent tested, because a run may have started while the drag was over
// the window.
void StudyWindow::dropEvent(QDropEvent* event) {
  const QMimeData* data = event->mimeData();
  if (Busy() || !data || data->urls().size() != 1 || !data->urls().front().isLocalFile()) {
    event->ignore();
    return;
  }
  event->acceptProposedAction();
  const std::string path = Encode(data->urls().front().toLocalFile());
  // Opened from the event loop once the drop has ended, since OpenStudy may show a modal message
  // and the program the drag came from would wait for it. The path is copied because the event's
  // data does not outlive this call.
  QTimer::singleShot(0, this, [this, path] { OpenStudy(path); });
}
