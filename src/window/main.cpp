#include "window/main.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileDialog>
#include <QFontMetricsF>
#include <QIcon>
#include <QLabel>
#include <QMessageBox>
#include <QMimeData>
#include <QProgressBar>
#include <QScreen>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>

#include "bruker/bruker_params.h"
#include "cli/build_commit.h"
#include "common/fileio.h"
#include "common/paths.h"
#include "common/wide_paths.h"
#include "conversion/batch.h"
#include "conversion/formats.h"
#include "conversion/travic.h"
#include "window/study_window.h"

namespace {

// The design font, "MS Sans Serif" at 11 pixels: 13 pixels from ascent to descent, and its
// letters 6 pixels wide on average (the measure from which dialog units are taken).
constexpr double kDesignFontPixels = 11.0;
constexpr double kDesignLineHeight = 13.0;
constexpr double kDesignLetterWidth = 6.0;
const char* const kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

// The settings file's name in the user's configuration folder.
const char* const kUserSettingsName = "palomir.ini";

// Title of the message and error windows.
const char* const kAppTitle = "Palomir converter";

// The version as palomir-convert --version names it.
const std::string kAboutText = std::string(
                                   "Palomir converter\n"
                                   "Version ") +
                               PALOMIR_VERSION + " (commit " + palomir::cli::kBuildCommit +
                               ")\n"
                               "Release date: 2026-12-22\n"
                               "\n"
                               "Written by the Palomir developers.\n"
                               "\n"
                               "More details are in the README file.";

// The input line's first text: a Windows folder means nothing on another system.
#ifdef _WIN32
const char* const kDefaultInput = "C:\\reco";
#else
const char* const kDefaultInput = "";
#endif

// The names of a series' own files: Batch wants the study's subject file instead.
bool IsSeriesFileName(const std::string& name) {
  for (const char* n : {"2dseq", "acqp", "reco", "method", "visu_pars", "id", "procs", "d3proc"})
    if (name == n) return true;
  return false;
}

QString Decode(const std::string& bytes) {
  return QFile::decodeName(QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())));
}

std::string Encode(const QString& text) {
  return QFile::encodeName(text).toStdString();
}

// Labels show one line: a line break read from the settings file must not stack lines.
QString OneLine(const std::string& bytes) {
  QString text = Decode(bytes);
  text.replace(QLatin1Char('\r'), QLatin1Char(' '));
  text.replace(QLatin1Char('\n'), QLatin1Char(' '));
  return text;
}

// The settings file as text: a CR ends a line and an LF right after it belongs to that line
// end (an LF anywhere else is an ordinary byte); byte 26 or the end of the file ends the text,
// and every line after that reads empty.
class SettingsReader {
 public:
  explicit SettingsReader(const std::string& path) : path_(path) {
    errno = 0;
    file_ = std::fopen(path.c_str(), "rb");
    if (!file_) throw palomir::FileError("Cannot open", path, palomir::SystemErrorText());
  }
  ~SettingsReader() { std::fclose(file_); }
  SettingsReader(const SettingsReader&) = delete;
  SettingsReader& operator=(const SettingsReader&) = delete;

  std::string ReadLine() {
    std::string line;
    while (!ended_) {
      const int c = Next();
      if (c == EOF || c == 26) {
        ended_ = true;
        break;
      }
      if (c == '\r') {
        const int after = Next();
        if (after != '\n' && after != EOF) std::ungetc(after, file_);
        break;
      }
      line.push_back(static_cast<char>(c));
    }
    return line;
  }

 private:
  int Next() {
    errno = 0;
    const int c = std::getc(file_);
    if (c == EOF && std::ferror(file_))
      throw palomir::FileError("Cannot read", path_, palomir::SystemErrorText());
    return c;
  }

  std::string path_;
  std::FILE* file_ = nullptr;
  bool ended_ = false;
};

// The file can be opened for writing where it is, without changing it.
bool CanRewrite(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "r+b");
  if (!f) return false;
  std::fclose(f);
  return true;
}

}  // namespace

std::string WithDefaultExt(const std::string& name, const std::string& ext) {
  if (ext.empty() || name.empty()) return name;
  if (palomir::FileNamePart(name).find('.') != std::string::npos) return name;
  return name + "." + ext;
}

QStringList NameFilters(const std::string& filter) {
  QStringList filters;
  const QStringList parts = Decode(filter).split(QLatin1Char('|'));
  for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
    QString patterns = parts[i + 1];
    patterns.replace(QLatin1Char(';'), QLatin1Char(' '));
    const QString shown = QStringLiteral("(%1)").arg(patterns);
    filters << (parts[i].endsWith(shown) ? parts[i] : parts[i] + QLatin1Char(' ') + shown);
  }
  return filters;
}

std::string FilterExtension(const std::string& filter, int index) {
  std::vector<std::string> parts;
  for (std::size_t start = 0;;) {
    const std::size_t bar = filter.find('|', start);
    parts.push_back(filter.substr(start, bar == std::string::npos ? bar : bar - start));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  const std::size_t at = 2 * static_cast<std::size_t>(index) - 1;
  if (index < 1 || at >= parts.size()) return "";
  std::string pattern = parts[at].substr(0, parts[at].find(';'));
  if (pattern.rfind("*.", 0) != 0 || pattern.find('*', 1) != std::string::npos) return "";
  return pattern.substr(2);
}

// --- Window services ---------------------------------------------------------------------

void TForm1Services::ShowMessage(const std::string& text) {
  form_.ShowMessage(text);
}

bool TForm1Services::AskOutputName(std::string& chosenPath) {
  if (!form_.Execute(form_.SaveDlg)) return false;
  chosenPath = form_.SaveDlg.FileName;
  return true;
}

void TForm1Services::SetStatusText(const std::string& text) {
  form_.SetStatusText(text);
}

void TForm1Services::RepaintWindow() {
  form_.repaint();
}

void TForm1Services::SetProgressMax(int max) {
  // The position stays within the new range rather than being reset.
  max = std::max(max, 0);
  QProgressBar* bar = form_.ProgressBar1;
  const int position = std::clamp(bar->value(), 0, max);
  bar->setRange(0, max);
  bar->setValue(position);
}

void TForm1Services::SetProgressPosition(int position) {
  QProgressBar* bar = form_.ProgressBar1;
  bar->setValue(std::clamp(position, bar->minimum(), bar->maximum()));
}

void TForm1Services::ProcessPendingEvents() {
  QCoreApplication::processEvents();
}

// --- The window --------------------------------------------------------------------------

// Counts a running Single or Batch; the last one to end carries out a close asked for meanwhile.
class TForm1::CommandScope {
 public:
  explicit CommandScope(TForm1& form) : form_(form) { ++form_.commandDepth_; }
  ~CommandScope() {
    if (--form_.commandDepth_ == 0 && form_.closeRequested_) form_.RequestQuit();
  }
  CommandScope(const CommandScope&) = delete;
  CommandScope& operator=(const CommandScope&) = delete;

 private:
  TForm1& form_;
};

TForm1::TForm1(Seams seams, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                          Qt::WindowCloseButtonHint),
      seams_(std::move(seams)) {
  ChooseSettingsPlaces();
  setAcceptDrops(true);
  setWindowIcon(QIcon(QStringLiteral(":/icons/palomir.svg")));
  CreateControls();
  FormCreate();
}

TForm1::~TForm1() = default;

void TForm1::CreateControls() {
  // The layout is drawn in pixels of the design font at 96 dpi. Its units are scaled by how
  // much wider and taller the font actually used is than the design font, so that every text
  // is shown whole whatever the desktop's font or density.
  const QScreen* screen = this->screen();
  const double dpi = screen ? screen->logicalDotsPerInch() : 96.0;

  QFont font;
  font.setFamilies(seams_.fontFamilies.isEmpty()
                       ? QStringList{QStringLiteral("MS Sans Serif"),
                                     QStringLiteral("Microsoft Sans Serif"),
                                     QStringLiteral("Arial"), QStringLiteral("Liberation Sans"),
                                     QStringLiteral("Nimbus Sans"), QStringLiteral("Helvetica")}
                       : seams_.fontFamilies);
  font.setStyleHint(QFont::SansSerif);
  font.setPixelSize(std::max(1, static_cast<int>(std::lround(kDesignFontPixels * dpi / 96.0))));
  setFont(font);
  const QFontMetricsF metrics(font);
  const double sx = metrics.horizontalAdvance(QString::fromLatin1(kLetters)) /
                    (std::strlen(kLetters) * kDesignLetterWidth);
  const double sy = metrics.height() / kDesignLineHeight;
  const auto x = [sx](int v) { return static_cast<int>(std::lround(v * sx)); };
  const auto y = [sy](int v) { return static_cast<int>(std::lround(v * sy)); };
  // Edges are scaled rather than sizes, so that controls drawn side by side stay so.
  const auto at = [&x, &y](int left, int top, int width, int height) {
    return QRect(QPoint(x(left), y(top)), QPoint(x(left + width) - 1, y(top + height) - 1));
  };

  setWindowTitle(QStringLiteral("Vemtrac PalomirConverter"));

  const auto button = [&](const char* text, QRect geometry) {
    auto* b = new QToolButton(this);
    b->setText(QString::fromLatin1(text));
    b->setToolButtonStyle(Qt::ToolButtonTextOnly);
    b->setFocusPolicy(Qt::NoFocus);  // clicked with the mouse only
    b->setGeometry(geometry);
    return b;
  };
  const auto label = [&](const QString& text, QRect geometry) {
    auto* l = new QLabel(text, this);
    l->setTextFormat(Qt::PlainText);
    l->setWordWrap(false);
    l->move(geometry.topLeft());
    l->adjustSize();
    return l;
  };
  // The style's tick box and its gap to the text do not grow with the font as the text does:
  // a box grows to its text when the scaled width is still too narrow.
  const auto checkBox = [&](const char* text, QRect geometry) {
    auto* c = new QCheckBox(QString::fromLatin1(text), this);
    // The boxes stand 16 units apart: keep the tick box small enough not to touch its
    // neighbours, whatever the style's own size.
    c->setStyleSheet(
        QStringLiteral("QCheckBox::indicator { width: %1px; height: %1px; }").arg(y(13)));
    geometry.setWidth(std::max(geometry.width(), c->sizeHint().width()));
    geometry.setHeight(std::max(geometry.height(), c->sizeHint().height()));
    c->setGeometry(geometry);
    return c;
  };

  ConvertBtn = button("Single", at(4, 2, 48, 22));
  inputText_ = kDefaultInput;
  INputLabel = label(Decode(inputText_), at(92, 8, 36, 13));
  BatchBtn = button("Batch", at(4, 26, 48, 22));
  statusText_ = "     ";
  ConvertLabel = label(Decode(statusText_), at(60, 30, 15, 13));
  Label2 = label(QStringLiteral("Input:"), at(60, 8, 27, 13));
  AboutBtn = button("About", at(4, 50, 48, 22));
  StudyBtn = button("Study", at(4, 74, 48, 22));
  StudyBtn->setToolTip(QStringLiteral("Open a study: every series with a picture"));

  ProgressBar1 = new QProgressBar(this);
  ProgressBar1->setOrientation(Qt::Horizontal);
  ProgressBar1->setRange(0, 100);
  ProgressBar1->setValue(0);
  ProgressBar1->setTextVisible(false);

  check4Dto3D = checkBox("Convert 4D to 3D", at(62, 52, 111, 17));
  EPIbigendian = checkBox("EPI always bigendian", at(62, 68, 129, 17));
  EPIbigendian->setToolTip(
      QStringLiteral("Use with old Bruker images: fixes a bug with the old Bruker header"));
  FOVx10Check = checkBox("Scale dimension units x10 [e.g. animal scans]", at(62, 84, 243, 17));
  FOVx10Check->setToolTip(QStringLiteral("Use with animal images"));
  FOVx10Check->setChecked(true);
  setTabOrder(check4Dto3D, EPIbigendian);
  setTabOrder(EPIbigendian, FOVx10Check);

  // The window's fixed size in scaled units, widened when a grown box would pass its edge
  // (keeping the design's right margin).
  int width = x(313);
  for (const QCheckBox* c : {check4Dto3D, EPIbigendian, FOVx10Check})
    width = std::max(width, c->geometry().right() + 1 + x(313) - x(305));
  const int height = y(127);
  setFixedSize(width, height);
  ProgressBar1->setGeometry(0, height - y(16), width, y(16));  // along the bottom edge

  connect(ConvertBtn, &QToolButton::clicked, this, [this] { ConvertBtnClick(); });
  connect(BatchBtn, &QToolButton::clicked, this, [this] { BatchBtnClick(); });
  connect(AboutBtn, &QToolButton::clicked, this, [this] { AboutBtnClick(); });
  connect(StudyBtn, &QToolButton::clicked, this, [this] { StudyBtnClick(); });
}

void TForm1::FormCreate() {
  // One filter per output format, Analyze first (the default): the chosen name's extension
  // picks the format, and a name typed without one gets the chosen filter's.
  SaveDlg.DefaultExt = "hdr";
  SaveDlg.Filter.clear();
  for (const palomir::FormatHandler* format : palomir::OutputFormats())
    SaveDlg.Filter += (SaveDlg.Filter.empty() ? "" : "|") + format->ChooserFilter();
  try {
    LoadSettings();
  } catch (const std::exception& e) {
    ShowError(e.what());
  }
}

void TForm1::FormClose() {
  // A failed save is reported, but never keeps the user from closing the program.
  try {
    SaveSettings();
  } catch (const std::exception& e) {
    ShowError(e.what());
  }
}

void TForm1::closeEvent(QCloseEvent* event) {
  FormClose();
  event->accept();
  // A running command goes on to its end (a batch through all its folders); the program ends
  // when it returns.
  if (CommandRunning() || StudyWorkRunning())
    closeRequested_ = true;
  else
    RequestQuit();
}

void TForm1::RequestQuit() {
  if (seams_.quit) {
    seams_.quit();
    return;
  }
  // Without a running event loop there is nothing to end, and exit() would leave a mark that
  // ends every later modal loop at once.
  if (QThread::currentThread()->loopLevel() > 0) QCoreApplication::exit(0);
}

std::string TForm1::DefaultSettingsPath() {
  const std::string exe = Encode(QCoreApplication::applicationFilePath());
  return palomir::StripPathExt(exe) + ".ini";
}

std::string TForm1::UserSettingsPath() {
  return Encode(QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation)) + "/" +
         kUserSettingsName;
}

void TForm1::ChooseSettingsPlaces() {
  if (!seams_.settingsPath.empty()) {
    settingsRead_ = seams_.settingsPath;
    settingsWrite_ = {{seams_.settingsPath, false}};
    return;
  }
  const std::string beside =
      seams_.besideExePath.empty() ? DefaultSettingsPath() : seams_.besideExePath;
  const std::string user =
      seams_.userSettingsPath.empty() ? UserSettingsPath() : seams_.userSettingsPath;
  // A copy beside the executable is used when it is there and can be written, as a portable
  // copy expects. Otherwise the user's own folder holds them: an installed program's folder is
  // not the user's to write. A copy beside the executable that cannot be written still gives
  // the first start its values, until the user's own file exists.
  const bool besideThere = palomir::FileExists(beside);
  if (besideThere && CanRewrite(beside)) {
    settingsRead_ = beside;
    settingsWrite_ = {{beside, false}, {user, true}};
    return;
  }
  settingsRead_ = palomir::FileExists(user) ? user : besideThere ? beside : "";
  settingsWrite_ = {{user, true}, {beside, false}};
}

void TForm1::LoadSettings() {
  if (settingsRead_.empty() || !palomir::FileExists(settingsRead_)) return;
  SettingsReader in(settingsRead_);
  std::string line = in.ReadLine();
  SetInputText(line);
  OpenDialog1.FileName = line;
  OpenDialog1.InitialDir = palomir::FolderPart(line);
  line = in.ReadLine();
  SaveDlg.FileName = line;
  SaveDlg.InitialDir = palomir::FolderPart(line);
  // Each option is recognised by the one word that moves it away from its state at creation.
  if (in.ReadLine() == "3DTO4D") check4Dto3D->setChecked(true);
  if (in.ReadLine() == "NOT FOVx10") FOVx10Check->setChecked(false);
  if (in.ReadLine() == "EPIbigendian") EPIbigendian->setChecked(true);
}

void TForm1::SaveSettings() {
  const std::string text = inputText_ + "\r\n" + SaveDlg.FileName + "\r\n" +
                           (check4Dto3D->isChecked() ? "3DTO4D" : "NOT 3DTO4D") + "\r\n" +
                           (FOVx10Check->isChecked() ? "FOVx10" : "NOT FOVx10") + "\r\n" +
                           (EPIbigendian->isChecked() ? "EPIbigendian" : "NOT EPIbigendian") +
                           "\r\n";
  // The first place that takes the file wins; only when none does is the user told, of every
  // place tried.
  std::string failures;
  for (const SettingsPlace& place : settingsWrite_) {
    try {
      if (place.createFolder) {
        std::error_code ignored;  // a folder that cannot be made fails the open below
        std::filesystem::create_directories(palomir::PathFromUtf8(palomir::FolderPart(place.path)),
                                            ignored);
      }
      palomir::OutFile out(place.path, palomir::OutFile::Mode::Replace);
      out.Write(text);
      out.Close();
      return;
    } catch (const palomir::FileError& e) {
      if (!failures.empty()) failures += "\n";
      failures += e.what();
    }
  }
  throw palomir::RunError(failures);
}

// A label's text on one line, shortened in the middle where it would pass the window's right
// edge (the whole text in its tooltip).
static void FitLabel(QLabel* label, const std::string& text, int windowWidth) {
  const QString line = OneLine(text);
  const int room = windowWidth - label->x() - 4;
  if (label->fontMetrics().horizontalAdvance(line) <= room) {
    label->setText(line);
    label->setToolTip(QString());
  } else {
    SetElidedText(label, line, room);
  }
  label->adjustSize();
}

void TForm1::SetInputText(const std::string& text) {
  inputText_ = text;
  FitLabel(INputLabel, text, width());
}

void TForm1::SetStatusText(const std::string& text) {
  statusText_ = text;
  FitLabel(ConvertLabel, text, width());
}

void TForm1::ShowBox(const std::function<void(const std::string&)>& standIn, QMessageBox::Icon icon,
                     const std::string& text) {
  if (standIn) {
    standIn(text);
    return;
  }
  QMessageBox box(icon, QString::fromLatin1(kAppTitle), Decode(text), QMessageBox::Ok);
  box.setTextFormat(Qt::PlainText);
  box.exec();
}

void TForm1::ShowMessage(const std::string& text) {
  ShowBox(seams_.message, QMessageBox::NoIcon, text);
}

void TForm1::ShowError(const std::string& text) {
  ShowBox(seams_.errorBox, QMessageBox::Critical, text);
}

bool TForm1::Execute(TFileChooser& chooser) {
  const auto& hook =
      chooser.kind == TFileChooser::Kind::Open ? seams_.openChooser : seams_.saveChooser;
  const std::optional<std::string> chosen = hook ? hook(chooser) : RunFileDialog(chooser);
  if (!chosen || chosen->empty()) return false;
  const std::string filterExt = FilterExtension(chooser.Filter, chooser.FilterIndex);
  chooser.FileName = WithDefaultExt(*chosen, filterExt.empty() ? chooser.DefaultExt : filterExt);
  return true;
}

std::optional<std::string> TForm1::RunFileDialog(TFileChooser& chooser) {
  QFileDialog dialog(this);
  // Qt's own chooser, because it honours "any name will do" for opening as well.
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  dialog.setFileMode(QFileDialog::AnyFile);
  if (chooser.kind == TFileChooser::Kind::Save) {
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    // The run itself reports an existing image.
    dialog.setOption(QFileDialog::DontConfirmOverwrite);
  }
  const auto suffixOf = [&](int index) {
    const std::string ext = FilterExtension(chooser.Filter, index);
    return Decode(ext.empty() ? chooser.DefaultExt : ext);
  };
  const QStringList filters = NameFilters(chooser.Filter);
  if (!filters.isEmpty()) {
    dialog.setNameFilters(filters);
    const int index = std::clamp(chooser.FilterIndex, 1, static_cast<int>(filters.size()));
    dialog.selectNameFilter(filters[index - 1]);
    // A name typed without extension gets the extension of the filter showing.
    QObject::connect(&dialog, &QFileDialog::filterSelected, &dialog, [&](const QString& filter) {
      dialog.setDefaultSuffix(suffixOf(static_cast<int>(filters.indexOf(filter)) + 1));
    });
  }
  const QString suffix = suffixOf(chooser.FilterIndex);
  if (!suffix.isEmpty()) dialog.setDefaultSuffix(suffix);
  // Open on the previous name, else on the initial folder.
  std::string folder = palomir::FolderPart(chooser.FileName);
  if (folder.empty()) folder = chooser.InitialDir;
  if (!folder.empty()) dialog.setDirectory(Decode(folder));
  if (!chooser.FileName.empty()) dialog.selectFile(Decode(palomir::FileNamePart(chooser.FileName)));
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  if (!filters.isEmpty())
    chooser.FilterIndex =
        std::max(1, static_cast<int>(filters.indexOf(dialog.selectedNameFilter())) + 1);
  const QStringList files = dialog.selectedFiles();
  if (files.isEmpty()) return std::nullopt;
  return Encode(files.first());
}

void TForm1::ShowCentred() {
  if (const QScreen* screen = this->screen())
    move(screen->availableGeometry().center() - rect().center());
  show();
}

palomir::ConvertOptions TForm1::ChosenOptions() const {
  palomir::ConvertOptions options;
  options.split = check4Dto3D->isChecked();
  options.scaleX10 = FOVx10Check->isChecked();
  options.epiBigEndian = EPIbigendian->isChecked();
  return options;
}

void TForm1::RunCommand(const std::function<void()>& body) {
  // One run at a time: all runs share the status line and the progress bar, and a
  // click can reach us from inside a run's event pump.
  if (CommandRunning()) return;
  if (StudyWorkRunning()) {
    ShowMessage("The study window is converting: wait for it to end, or cancel it there.");
    return;
  }
  CommandScope scope(*this);
  try {
    body();
  } catch (const std::exception& e) {
    // A file-layer failure or a bad number list ends the whole command (and a batch).
    SetStatusText("");
    ShowError(e.what());
  }
}

void TForm1::ConvertBtnClick() {
  RunCommand([this] {
    ShowMessage("Please select the Bruker Format 'reco', 'acqp' or '2dseq' file.");
    if (!Execute(OpenDialog1)) return;
    const std::string input = OpenDialog1.FileName;
    SetInputText(input);
    palomir::Travic(services_, input, std::nullopt, ChosenOptions());
  });
}

void TForm1::SingleWith(const std::string& input) {
  RunCommand([this, input] {
    // As if chosen in the open chooser: the next Single or Batch opens on it.
    OpenDialog1.FileName = input;
    SetInputText(input);
    palomir::Travic(services_, input, std::nullopt, ChosenOptions());
  });
}

std::optional<std::string> TForm1::DroppedInput(const QMimeData& data) {
  // One item only: of several, none is more the series meant than another.
  const QList<QUrl> urls = data.urls();
  if (urls.size() != 1 || !urls.front().isLocalFile()) return std::nullopt;
  std::string path = Encode(urls.front().toLocalFile());
  std::string folder;
  if (palomir::FolderExists(path)) {
    // The run searches from the folder part of its input: a folder stands for itself.
    if (!palomir::IsPathSeparator(path.back())) path += palomir::PathSeparator();
    folder = path;
  } else if (palomir::FileExists(path)) {
    folder = palomir::FolderPart(path);
  } else {
    return std::nullopt;
  }
  // A series is what the run's own search finds its three study files from.
  palomir::StudyFileFinder finder(folder);
  for (const char* name : {"reco", "2dseq", "acqp"})
    if (finder.Find(services_, name, false).empty()) return std::nullopt;
  return path;
}

void TForm1::dragEnterEvent(QDragEnterEvent* event) {
  if (!CommandRunning() && event->mimeData() && DroppedInput(*event->mimeData()))
    event->acceptProposedAction();
  else
    event->ignore();
}

void TForm1::dropEvent(QDropEvent* event) {
  const std::optional<std::string> input =
      CommandRunning() || !event->mimeData() ? std::nullopt : DroppedInput(*event->mimeData());
  if (!input) {
    event->ignore();
    return;
  }
  event->acceptProposedAction();
  // Started from the event loop once the drop is done, so the program it came from is not kept
  // waiting through the save chooser and the copy.
  QTimer::singleShot(0, this, [this, path = *input] { SingleWith(path); });
}

void TForm1::BatchBtnClick() {
  RunCommand([this] {
    ShowMessage("Please select a Bruker Format 'subject' file.");
    if (!Execute(OpenDialog1)) return;
    const std::string subject = OpenDialog1.FileName;
    SetInputText(subject);
    // A file of one series is not a study: its folder holds no scan folders to convert.
    if (IsSeriesFileName(palomir::FileNamePart(subject))) {
      ShowMessage(
          "Batch converts a whole study: select its 'subject' file (in the study "
          "folder, beside the scan folders). '" +
          palomir::FileNamePart(subject) +
          "' belongs to one series: convert it with Single, or open the study with "
          "Study.");
      return;
    }
    if (!Execute(SaveDlg)) return;
    // Read afresh for every scan folder, so a change made during the batch applies to the rest.
    palomir::RunBatch(
        subject,
        [this] {
          return palomir::BatchChoice{palomir::ChooseOutput(SaveDlg.FileName), ChosenOptions()};
        },
        [this](const std::string& in, const palomir::OutputChoice& out,
               const palomir::ConvertOptions& options) {
          return palomir::Travic(services_, in, out, options);
        });
  });
}

void TForm1::AboutBtnClick() {
  ShowMessage(kAboutText);
}

bool TForm1::StudyWorkRunning() const {
  return study_ && study_->Busy();
}

StudyWindow& TForm1::Study(const std::string& path) {
  if (!study_) {
    StudyWindow::Seams seams;
    seams.chooseFolder = seams_.studyFolderChooser;
    seams.message = seams_.studyMessage;
    seams.openFolder = seams_.openFolder;
    study_ = new StudyWindow(std::move(seams), this);
    study_->otherRunGoing = [this] { return CommandRunning(); };
    study_->onWorkEnded = [this] {
      if (closeRequested_ && !CommandRunning()) RequestQuit();
    };
  }
  study_->show();
  study_->raise();
  if (!path.empty()) study_->OpenStudy(path);
  return *study_;
}

void TForm1::StudyBtnClick() {
  Study();
}
