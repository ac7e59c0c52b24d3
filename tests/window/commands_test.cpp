// The window's commands driven through the real TForm1: Single, Batch, About, one run at a
// time, a close during a run, and the real modal windows.
#include <QApplication>
#include <QCheckBox>
#include <QDropEvent>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QMimeData>
#include <QMouseEvent>
#include <QProgressBar>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <QtTest>
#include <cstring>

#include "analyze/convert.h"
#include "common/DiskSpaceKludge.h"
#include "harness.h"

using namespace palomir::test;

namespace {

// The tests compare both prompts as whole strings with what the window showed: bare in h.messages,
// and behind "message: " in h.log. A new wording in the window has to be made here too.
const std::string kSinglePrompt = "Please select the Bruker Format 'reco', 'acqp' or '2dseq' file.";
const std::string kBatchPrompt = "Please select a Bruker Format 'subject' file.";

// Answers 2^40 bytes (1 TiB) for whatever path is asked about, so no result here depends on how
// full the real disk is. The shift needs the 64-bit one: shifting a 32-bit int by 40 is undefined.
std::int64_t PlentyOfSpace(const std::string&) {
  return std::int64_t{1} << 40;
}

// A subject folder: the subject file and one plain series per scan folder name.
std::string MakeSubject(const fs::path& folder, const std::vector<std::string>& scans,
                        const SeriesShape& shape = {}) {
  // Returns the path of the subject file, not of its folder, because that is what the open chooser
  // has to answer for Batch. An empty scans list leaves a folder holding the subject file alone.
  WriteFile(folder / "subject", "subject\n");
  for (const auto& name : scans) WriteSeries(MakeSeries(folder / name, shape));
  return (folder / "subject").string();
}

// The raw voxel bytes of a scan. Tests compare them directly with an .img file, since a plain
// conversion copies the voxels unchanged and puts the description in the header.
std::string SeqOf(const fs::path& scan) {
  return ReadFile(scan / "pdata" / "1" / "2dseq");
}

// pixdim numbers the axes from 1, so element 1 is the voxel size along x.
float PixdimX(const fs::path& hdr) {
  return ReadHeaderFile(hdr).pixdim[1];
}

// Bare file names of the .img files directly in the folder; subfolders, headers and .nii files
// don't count. An empty result therefore means that no Analyze image was written there.
std::vector<std::string> Images(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().extension() == ".img") names.push_back(e.path().filename().string());
  // directory_iterator gives no fixed order, so without the sort the comparisons with literal
  // lists would depend on the file system.
  std::sort(names.begin(), names.end());
  return names;
}

// A left click posted to a button, so it is delivered by the next pass of the event pump.
void PostClick(QWidget* button) {
  // The middle of the button, in its own coordinates and then in screen coordinates, as
  // QMouseEvent takes both.
  const QPointF at(button->width() / 2.0, button->height() / 2.0);
  const QPointF global = button->mapToGlobal(at);
  // postEvent takes ownership of the event, which must therefore come from new and must not be
  // deleted here. A click needs both events: the press arms the button and the release inside it
  // fires clicked. The release names no held button because by then the left one is up.
  QCoreApplication::postEvent(button, new QMouseEvent(QEvent::MouseButtonPress, at, global,
                                                      Qt::LeftButton, Qt::LeftButton, {}));
  QCoreApplication::postEvent(button, new QMouseEvent(QEvent::MouseButtonRelease, at, global,
                                                      Qt::LeftButton, Qt::NoButton, {}));
}

// Drags the paths over the window and drops them, as a file manager does; true when the window
// took the drag. A drop's Single starts from the event loop, so pending events are handled.
bool DragAndDrop(QWidget& window, const std::vector<std::string>& paths) {
  // The events keep just a pointer to this object, so it has to outlive both. That holds because
  // sendEvent, unlike postEvent, returns after the window has handled the event.
  QMimeData data;
  QList<QUrl> urls;
  for (const auto& p : paths) urls << QUrl::fromLocalFile(QString::fromStdString(p));
  data.setUrls(urls);
  const QPoint at(window.width() / 2, window.height() / 2);
  QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(&window, &enter);
  // The drop is sent even when the window refused the drag, so the refusal cases also check that a
  // drop by itself starts nothing.
  QDropEvent drop(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(&window, &drop);
  QCoreApplication::processEvents();
  return enter.isAccepted();
}

// Runs check on the next modal window that opens, then lets it go.
void OnNextModal(std::function<void(QWidget*)> check) {
  // A zero timer fires on the next turn of the event loop. If no modal window is up yet, the
  // function arms itself again, so it may be called before the window opens. The check runs inside
  // the modal window's own event loop and has to close that window, or the call that opened it
  // never returns.
  QTimer::singleShot(0, [check] {
    if (QWidget* w = QApplication::activeModalWidget())
      check(w);
    else
      OnNextModal(check);
  });
}

// Ends an event loop that the window failed to end, so a hang fails the test instead of blocking.
class Watchdog {
 public:
  // After 20 seconds exit(1) makes exec() return 1, which fails a comparison with 0. The timer is
  // a member, so it stops when the Watchdog goes out of scope and can't end a later test's loop.
  Watchdog() {
    timer_.setSingleShot(true);
    QObject::connect(&timer_, &QTimer::timeout, [] { QCoreApplication::exit(1); });
    timer_.start(20000);
  }

 private:
  QTimer timer_;
};

}  // namespace

// The test data table keeps its columns by meta-type, so Qt has to know this type before addColumn
// and QFETCH use it. The macro must stand at global scope, outside the unnamed namespace.
Q_DECLARE_METATYPE(std::vector<std::string>)

class CommandsTest : public QObject {
  Q_OBJECT

 private slots:
  // Qt Test calls this once before the first test and cleanupTestCase once after the last, so the
  // tests in between share the fixed free space.
  void initTestCase() { palomir::SetDiskFreeBytesMethod(&PlentyOfSpace); }
  void cleanupTestCase() { palomir::SetDiskFreeBytesMethod(nullptr); }

  void stateAtCreation() {
    WindowHarness h;
    TForm1& f = h.Open();
    QCOMPARE(f.windowTitle(), QString("Vemtrac PalomirConverter"));
    // Fixed in size (its units follow the font: see layout_test.cpp), with our own icon.
    QCOMPARE(f.minimumSize(), f.maximumSize());
    QVERIFY(!f.windowIcon().pixmap(32).isNull());
    // The flags are bits of one value, so each is tested on its own: no maximize button, no help
    // button, but a minimize button.
    QVERIFY(!(f.windowFlags() & Qt::WindowMaximizeButtonHint));
    QVERIFY(!(f.windowFlags() & Qt::WindowContextHelpButtonHint));
    QVERIFY(f.windowFlags() & Qt::WindowMinimizeButtonHint);
    QCOMPARE(f.InputText(), kDefaultInput);
    QCOMPARE(f.INputLabel->text(), QString::fromStdString(kDefaultInput));
    QCOMPARE(f.Label2->text(), QString("Input:"));
    // Five spaces at creation, unlike the empty text that a finished run leaves, as singleConverts
    // checks. The two must not be taken for the same state.
    QCOMPARE(f.StatusText(), std::string("     "));
    QCOMPARE(f.ProgressBar1->minimum(), 0);
    QCOMPARE(f.ProgressBar1->maximum(), 100);
    QCOMPARE(f.ProgressBar1->value(), 0);
    const QRect bar = f.ProgressBar1->geometry();
    // The bar spans the full width and sits flush with the bottom edge: its top is the window's
    // height less its own.
    QCOMPARE(bar, QRect(0, f.height() - bar.height(), f.width(), bar.height()));
    QVERIFY(!f.check4Dto3D->isChecked());
    QVERIFY(!f.EPIbigendian->isChecked());
    // Field of view scaling is on from the start, so a test that leaves the box alone gets voxel
    // sizes multiplied by 10.
    QVERIFY(f.FOVx10Check->isChecked());
    QCOMPARE(f.EPIbigendian->toolTip(),
             QString("Use with old Bruker images: fixes a bug with the old Bruker header"));
    QCOMPARE(f.FOVx10Check->toolTip(), QString("Use with animal images"));
    QVERIFY(f.check4Dto3D->toolTip().isEmpty());
    for (QWidget* b : {f.ConvertBtn, f.BatchBtn, f.AboutBtn}) {
      // Without focus the buttons stay out of the Tab order, which leaves the three check boxes
      // following one another as checked below.
      QCOMPARE(b->focusPolicy(), Qt::NoFocus);
      QVERIFY(b->toolTip().isEmpty());
    }
    QVERIFY(f.ConvertBtn->geometry().bottom() < f.BatchBtn->y());
    QVERIFY(f.BatchBtn->geometry().bottom() < f.AboutBtn->y());
    QCOMPARE(f.check4Dto3D->x(), f.FOVx10Check->x());
    QCOMPARE(f.check4Dto3D->nextInFocusChain(), f.EPIbigendian);
    QCOMPARE(f.EPIbigendian->nextInFocusChain(), f.FOVx10Check);
    QCOMPARE(f.SaveDlg.DefaultExt, std::string("hdr"));
    QCOMPARE(f.SaveDlg.Filter, std::string("Analyze (*.hdr)|*.hdr|NIfTI-1 (*.nii)|*.nii|"
                                           "NIfTI-1 compressed (*.nii.gz)|*.nii.gz"));
    // Filters are counted from 1 in the order of the Filter string, so 1 is Analyze, 2 is .nii and
    // 3 is .nii.gz.
    QCOMPARE(f.SaveDlg.FilterIndex, 1);
    QVERIFY(f.OpenDialog1.Filter.empty() && f.OpenDialog1.DefaultExt.empty());
    // The harness logs messages, error boxes and choosers alike, so an empty log means that
    // opening the window showed none of them.
    QVERIFY(h.log.empty());
  }

  void chooserHelpers() {
    QCOMPARE(WithDefaultExt("/out/rat", "hdr"), std::string("/out/rat.hdr"));
    // An extension already typed is kept, even when it isn't the default one.
    QCOMPARE(WithDefaultExt("/out/rat.img", "hdr"), std::string("/out/rat.img"));
    // The dot in the folder "out.d" is no extension: the last part of the path alone decides.
    QCOMPARE(WithDefaultExt("/out.d/rat", "hdr"), std::string("/out.d/rat.hdr"));
    QCOMPARE(WithDefaultExt("/out/rat", ""), std::string("/out/rat"));
    QCOMPARE(NameFilters("Analyze Header (*.hdr)|*.hdr"), QStringList{"Analyze Header (*.hdr)"});
    QCOMPARE(NameFilters("Images|*.img;*.hdr"), QStringList{"Images (*.img *.hdr)"});
    QVERIFY(NameFilters("").isEmpty());
    // Pairs of name and pattern, parted by bars. Index 3 has two patterns, "*.nii.gz;*.x": the
    // first one counts, and whole, giving "nii.gz" rather than "gz". Index 4 is a bare "*" and
    // names no extension, while 0 and 5 lie outside the list; these three give an empty string.
    const std::string filters = "Analyze (*.hdr)|*.hdr|NIfTI-1 (*.nii)|*.nii|Z|*.nii.gz;*.x|All|*";
    const std::vector<std::pair<int, std::string>> extensions = {
        {1, "hdr"}, {2, "nii"}, {3, "nii.gz"}, {4, ""}, {0, ""}, {5, ""}};
    for (const auto& [index, ext] : extensions) QCOMPARE(FilterExtension(filters, index), ext);
  }

  // The NIfTI-1 filter chosen, a name typed without extension: the run writes name.nii and its
  // sidecar. The fixture has no visu_pars, so the run says once that the orientation is unknown
  // and the sidecar holds where the series came from and what converted it.
  void singleWithNiftiFilter() {
    WindowHarness h;
    TForm1& f = h.Open();
    const Series s = MakeSeries(h.dir.path() / "study" / "3");
    WriteSeries(s);
    fs::create_directories(h.dir.path() / "out");
    h.openAnswers.push_back((s.recoFolder / "2dseq").string());
    h.saveAnswers.push_back(h.dir.str("out/scan"));
    f.SaveDlg.FilterIndex = 2;  // as the user leaves the chooser with the NIfTI-1 filter showing
    f.ConvertBtn->click();
    // The extension comes from the filter chosen, not from the dialog's default "hdr": index 2
    // turns "out/scan" into "out/scan.nii".
    QCOMPARE(f.SaveDlg.FileName, h.dir.str("out/scan.nii"));
    // The exact list also rules out a stray .hdr or .img beside the NIfTI file.
    QCOMPARE(FolderNames(h.dir.path() / "out"),
             (std::vector<std::string>{"scan.json", "scan.nii"}));
    const std::string json = ReadFile(h.dir.path() / "out" / "scan.json");
    for (const char* entry : {"\"StudyFolder\": \"study\"", "\"ScanFolder\": \"3\"",
                              "\"ConversionSoftware\": \"palomir-convert\""})
      QVERIFY2(json.find(entry) != std::string::npos, entry);
    const std::string nii = ReadFile(h.dir.path() / "out" / "scan.nii");
    // A single-file NIfTI-1 image has a 348-byte header and 4 bytes that flag extensions, so the
    // voxels start at byte 352.
    QCOMPARE(nii.size(), 352 + s.seq.size());
    QCOMPARE(nii.substr(352), s.seq);
    // The magic fills the header's last 4 bytes, 344 to 347. The length 4 must be given, as the
    // string would otherwise end before the zero byte and hold 3 characters.
    QCOMPARE(nii.substr(344, 4), std::string("n+1\0", 4));
    QCOMPARE(h.messages.size(), std::size_t{2});  // the prompt and the one notice
    QVERIFY(h.messages[1].find("orientation is unknown") != std::string::npos);
  }

  void singleCancelled() {
    WindowHarness h;
    TForm1& f = h.Open();
    // No answers are queued, and the harness takes an empty queue as Cancel. The run thus ends at
    // the open chooser, before any save chooser is logged.
    f.ConvertBtn->click();
    QCOMPARE(h.log, (std::vector<std::string>{"message: " + kSinglePrompt, "open"}));
    QCOMPARE(f.InputText(), kDefaultInput);
    QVERIFY(f.OpenDialog1.FileName.empty());
  }

  void singleRunFailsKeepsInputPath() {
    WindowHarness h;
    TForm1& f = h.Open();
    const std::string input = h.dir.str("empty/2dseq");
    // The folder exists but holds no series, so the run fails in its search for 'reco'. The log
    // has no "save", which shows that the input is examined before an output name is asked for.
    fs::create_directories(h.dir.path() / "empty");
    h.openAnswers.push_back(input);
    f.ConvertBtn->click();
    QCOMPARE(h.log, (std::vector<std::string>{
                        "message: " + kSinglePrompt, "open",
                        "message: Travic error: Unable to find the file named 'reco' in the path " +
                            h.dir.str("empty/")}));
    // Unlike a cancel, a failed run leaves the chosen path on show and in the dialog.
    QCOMPARE(f.InputText(), input);
    QCOMPARE(f.INputLabel->text(), QString::fromStdString(input));
    QCOMPARE(f.OpenDialog1.FileName, input);
  }

  void singleConverts() {
    WindowHarness h;
    TForm1& f = h.Open();
    SeriesShape shape;
    shape.slices = 3;
    shape.volumes = 2;
    const Series s = MakeSeries(h.dir.path() / "study" / "7", shape);
    WriteSeries(s);
    fs::create_directories(h.dir.path() / "out");
    const std::string seq = (s.recoFolder / "2dseq").string();
    // Stands for the name left by an earlier run. saveSeen holds a copy of the chooser as it was
    // when run, so the test can check this value there after the run has replaced it in SaveDlg.
    f.SaveDlg.FileName = h.dir.str("out/previous.hdr");
    h.openAnswers.push_back(seq);
    h.saveAnswers.push_back(h.dir.str("out/scan"));  // typed without extension

    struct Seen {
      std::string status;
      int position, max;
    };
    std::vector<Seen> seen;
    // The hook samples the window whenever the run pumps events. The scripted choosers run no
    // event loop of their own, so the samples come from the copying.
    PumpHook hook([&] {
      seen.push_back({f.StatusText(), f.ProgressBar1->value(), f.ProgressBar1->maximum()});
    });
    f.ConvertBtn->click();

    QCOMPARE(h.log, (std::vector<std::string>{"message: " + kSinglePrompt, "open", "save"}));
    QCOMPARE(h.saveSeen.at(0).FileName, h.dir.str("out/previous.hdr"));
    QCOMPARE(f.SaveDlg.FileName, h.dir.str("out/scan.hdr"));
    QCOMPARE(ReadFile(h.dir.path() / "out" / "scan.img"), s.seq);
    QCOMPARE(ReadFile(h.dir.path() / "out" / "scan.hdr").size(), std::size_t{348});
    QCOMPARE(seen.size(), std::size_t{6});  // one pass per slice
    for (std::size_t i = 0; i < seen.size(); ++i) {
      QCOMPARE(seen[i].status, "Processing: " + seq);
      // The bar has already moved on when the events are pumped: the first pass shows 1 and the
      // last shows 6, for 3 slices in 2 volumes.
      QCOMPARE(seen[i].position, static_cast<int>(i) + 1);
      QCOMPARE(seen[i].max, 6);
    }
    // A finished run clears the status and sets the bar back to 0, while the input path stays on
    // show.
    QCOMPARE(f.StatusText(), std::string());
    QCOMPARE(f.ProgressBar1->value(), 0);
    QCOMPARE(f.InputText(), seq);
  }

  void dropRunsSingle_data() {
    QTest::addColumn<std::vector<std::string>>("dropped");  // under the test's folder
    QTest::addColumn<std::string>("input");                 // Single's input; empty: none
    // A dropped folder becomes the input with a slash added at its end; a dropped file is taken as
    // it is.
    QTest::newRow("series folder")
        << std::vector<std::string>{"study/7"} << std::string("study/7/");
    QTest::newRow("file inside the series") << std::vector<std::string>{"study/7/pdata/1/2dseq"}
                                            << std::string("study/7/pdata/1/2dseq");
    QTest::newRow("file outside any series")
        << std::vector<std::string>{"notes/readme.txt"} << std::string();
    QTest::newRow("missing path") << std::vector<std::string>{"study/8"} << std::string();
    // Both files belong to one series, yet the drop is refused: Single takes one path at a time.
    QTest::newRow("two files of the series")
        << std::vector<std::string>{"study/7/acqp", "study/7/pdata/1/reco"} << std::string();
  }
  void dropRunsSingle() {
    QFETCH(std::vector<std::string>, dropped);
    QFETCH(std::string, input);
    WindowHarness h;
    TForm1& f = h.Open();
    f.show();
    const Series s = MakeSeries(h.dir.path() / "study" / "7");
    WriteSeries(s);
    WriteFile(h.dir.path() / "notes" / "readme.txt", "not a series");
    // Queued for the refused drops as well. If one of them did start a run, the run would get a
    // name and could write an image, which the check on Images would find.
    h.saveAnswers.push_back(h.dir.str("scan"));
    std::vector<std::string> paths;
    for (const auto& p : dropped) paths.push_back(h.dir.str(p));

    const bool taken = DragAndDrop(f, paths);
    // An empty input marks a row whose drag must be refused, so this one comparison serves both
    // kinds of row.
    QCOMPARE(taken, !input.empty());
    if (input.empty()) {
      QCOMPARE(h.log, std::vector<std::string>{});
      QCOMPARE(f.InputText(), kDefaultInput);
      QVERIFY(Images(h.dir.path()).empty());
      return;
    }
    // Single as after the open chooser: no prompt, the save chooser, the conversion.
    QCOMPARE(h.log, std::vector<std::string>{"save"});
    QCOMPARE(ReadFile(h.dir.path() / "scan.img"), s.seq);
    QCOMPARE(f.InputText(), h.dir.str(input));
    QCOMPARE(f.OpenDialog1.FileName, h.dir.str(input));
    // DragAndDrop has pumped the events that start Single, so the conversion has begun and ended
    // by now.
    QVERIFY(!f.CommandRunning());
  }

  void dropDuringCommandDoesNothing() {
    WindowHarness h;
    TForm1& f = h.Open();
    f.show();
    const fs::path subjectFolder = h.dir.path() / "subj";
    h.openAnswers.push_back(MakeSubject(subjectFolder, {"1"}));
    h.saveAnswers.push_back(h.dir.str("rat.hdr"));
    h.saveAnswers.push_back(h.dir.str("dropped.hdr"));  // would be taken by a second run
    int passes = 0;
    // Starts as true so that the test fails if the hook never ran, instead of passing on an
    // untouched value.
    bool taken = true;
    PumpHook hook([&] {
      // DragAndDrop pumps events itself while the batch is still copying. PumpHook posts its next
      // call after the callback returns, so this nested pass doesn't enter the callback again.
      if (++passes == 1) taken = DragAndDrop(f, {(subjectFolder / "1").string()});
    });
    f.BatchBtn->click();
    // A drop's Single starts from the event loop. One more pass after the batch gives a wrongly
    // accepted drop its chance to run, and so to show in the log.
    QCoreApplication::processEvents();
    QVERIFY(passes >= 1);
    QVERIFY(!taken);
    QCOMPARE(h.log, (std::vector<std::string>{"message: " + kBatchPrompt, "open", "save"}));
    QCOMPARE(Images(h.dir.path()), std::vector<std::string>{"rat1x.img"});
    QCOMPARE(f.InputText(), (subjectFolder / "subject").string());
  }

  void batchNamesAndSkips() {
    WindowHarness h;
    TForm1& f = h.Open();
    const fs::path subjectFolder = h.dir.path() / "subj";
    // The folder ".9" holds a complete series like "5" does, so its absence from the output can
    // come from its name alone.
    const std::string subject = MakeSubject(subjectFolder, {"5", ".9"});
    WriteFile(subjectFolder / "7", "a plain file, never a scan folder");
    fs::create_directories(h.dir.path() / "out");
    h.openAnswers.push_back(subject);
    h.saveAnswers.push_back(h.dir.str("out/rat.old.hdr"));
    f.BatchBtn->click();
    QCOMPARE(h.log, (std::vector<std::string>{"message: " + kBatchPrompt, "open", "save"}));
    // Batch takes the last extension off the chosen name and adds the scan folder's name and an
    // "x": "rat.old.hdr" gives "rat.old", then "rat.old5x". The earlier dot stays.
    QCOMPARE(Images(h.dir.path() / "out"), std::vector<std::string>{"rat.old5x.img"});
    QCOMPARE(ReadFile(h.dir.path() / "out" / "rat.old5x.img"), SeqOf(subjectFolder / "5"));
    QVERIFY(fs::exists(h.dir.path() / "out" / "rat.old5x.hdr"));
    QCOMPARE(f.InputText(), subject);
  }

  void batchCancelledOrEmpty() {
    // Cancelling the save chooser keeps the subject path on show; a subject folder without
    // scan folders does nothing and reports nothing.
    WindowHarness h;
    TForm1& f = h.Open();
    const std::string subject = MakeSubject(h.dir.path() / "subj", {});
    h.openAnswers.push_back(subject);
    // No save answer is queued, so the save chooser is cancelled.
    f.BatchBtn->click();
    QCOMPARE(h.log, (std::vector<std::string>{"message: " + kBatchPrompt, "open", "save"}));
    QCOMPARE(f.InputText(), subject);

    h.log.clear();
    h.openAnswers.push_back(subject);
    // This time the output name is given, so the batch gets as far as looking for scan folders and
    // finds none.
    h.saveAnswers.push_back(h.dir.str("rat.hdr"));
    f.BatchBtn->click();
    QCOMPARE(h.log, (std::vector<std::string>{"message: " + kBatchPrompt, "open", "save"}));
    QVERIFY(Images(h.dir.path()).empty());
  }

  void batchReportsExistingImageAndGoesOn() {
    WindowHarness h;
    TForm1& f = h.Open();
    const fs::path subjectFolder = h.dir.path() / "subj";
    h.openAnswers.push_back(MakeSubject(subjectFolder, {"1", "2", "3"}));
    const fs::path out = h.dir.path() / "out";
    WriteFile(out / "rat2x.img", "keep");
    h.saveAnswers.push_back((out / "rat.hdr").string());
    f.BatchBtn->click();
    // The taken name brings a message, not an error box, and the batch goes on: "keep" must
    // survive untouched and scan 3 must still be converted.
    QCOMPARE(h.messages,
             (std::vector<std::string>{
                 kBatchPrompt, "An image file exists named " + (out / "rat2x.img").string()}));
    QCOMPARE(ReadFile(out / "rat1x.img"), SeqOf(subjectFolder / "1"));
    QCOMPARE(ReadFile(out / "rat2x.img"), std::string("keep"));
    QCOMPARE(ReadFile(out / "rat3x.img"), SeqOf(subjectFolder / "3"));
  }

  // The EPI box reaches the reading of acqp: an EPI scan is then read, and its header
  // written, as big-endian, with the reading's notice.
  void epiBoxReachesTheRun() {
    // A new harness for each value, so neither settings nor queued answers carry over from the
    // first round.
    for (const bool checked : {false, true}) {
      WindowHarness h;
      TForm1& f = h.Open();
      Series s = MakeSeries(h.dir.path() / "study" / "7");
      const std::string end = "##END=";
      // The parameter has to stand before the closing ##END= to be part of the file, hence the
      // insertion at its last occurrence.
      s.acqp.insert(s.acqp.rfind(end), "##$BLIP_EPI=Yes\n");
      WriteSeries(s);
      fs::create_directories(h.dir.path() / "out");
      f.EPIbigendian->setChecked(checked);
      h.openAnswers.push_back((s.recoFolder / "2dseq").string());
      h.saveAnswers.push_back(h.dir.str("out/scan.hdr"));
      f.ConvertBtn->click();
      const std::string acqp = (s.root / "acqp").string();
      std::vector<std::string> shown = {kSinglePrompt};
      // The notice is the word "blip" with the path of acqp directly behind it, and it appears
      // with the box checked alone. Unchecked, the same EPI scan is converted without a word.
      if (checked) shown.push_back("blip" + acqp);
      QCOMPARE(h.messages, shown);
      // The second argument asks for a big-endian reading. The header's size field shows that the
      // byte order is right: 348 is 0x0000015C, and read the wrong way round it would be
      // 0x5C010000, or 1543569408.
      QCOMPARE(ReadHeaderFile(h.dir.path() / "out" / "scan.hdr", checked).sizeof_hdr, 348);
    }
  }

  void batchOptionsChangedDuringBatch() {
    WindowHarness h;
    TForm1& f = h.Open();
    SeriesShape shape;
    shape.volumes = 2;
    const fs::path subjectFolder = h.dir.path() / "subj";
    h.openAnswers.push_back(MakeSubject(subjectFolder, {"1", "2", "3"}, shape));
    const fs::path out = h.dir.path() / "out";
    fs::create_directories(out);
    h.saveAnswers.push_back((out / "rat.hdr").string());
    f.check4Dto3D->setChecked(true);
    // The user unchecks both options while the first scan folder is being copied.
    PumpHook hook([&] {
      // The status line names the input being processed, which tells the hook which scan folder
      // the batch has reached.
      if (f.StatusText().find("/subj/1/") != std::string::npos) {
        f.check4Dto3D->setChecked(false);
        f.FOVx10Check->setChecked(false);
      }
    });
    f.BatchBtn->click();
    // The first scan keeps the options it began with: its two volumes become two images, and its
    // voxel size stays scaled. The boxes are read afresh for the next folders, so scans 2 and 3
    // give one image each, and 7.5 mm is written unscaled.
    QCOMPARE(Images(out),
             (std::vector<std::string>{"rat1x1.img", "rat1x2.img", "rat2x.img", "rat3x.img"}));
    QCOMPARE(PixdimX(out / "rat1x1.hdr"), 75.0f);  // 30 mm over 4 voxels, scaled by 10
    QCOMPARE(PixdimX(out / "rat2x.hdr"), 7.5f);
    QCOMPARE(ReadFile(out / "rat3x.img"), SeqOf(subjectFolder / "3"));
  }

  void fileErrorEndsBatch() {
    WindowHarness h;
    TForm1& f = h.Open();
    const fs::path subjectFolder = h.dir.path() / "subj";
    // Scan folder 2's output name is longer than a file name can be: its header cannot be
    // created. (A folder in the header's place would only be a taken name, which Batch passes.)
    const std::string second = "2" + std::string(249, 'z');
    h.openAnswers.push_back(MakeSubject(subjectFolder, {"1", second, "3"}));
    const fs::path out = h.dir.path() / "out";
    fs::create_directories(out);
    h.saveAnswers.push_back((out / "rat.hdr").string());
    f.BatchBtn->click();
    QCOMPARE(h.errors.size(), std::size_t{1});
    QVERIFY2(h.errors[0].find((out / ("rat" + second + "x.hdr")).string()) != std::string::npos,
             h.errors[0].c_str());
    QCOMPARE(h.messages, std::vector<std::string>{kBatchPrompt});
    // Scan 1 was finished before the error and its image stays. Scan 3 is not reached: a file
    // error ends the batch, unlike a name already taken.
    QCOMPARE(Images(out), std::vector<std::string>{"rat1x.img"});
    QCOMPARE(f.StatusText(), std::string());
    // The mark of a running command has to be cleared on the error path too, or the window would
    // refuse the next click.
    QVERIFY(!f.CommandRunning());

    // The window stays usable.
    h.log.clear();
    f.ConvertBtn->click();
    QCOMPARE(h.log, (std::vector<std::string>{"message: " + kSinglePrompt, "open"}));
  }

  void clickDuringRunStartsNothing_data() {
    QTest::addColumn<bool>("batch");
    QTest::newRow("during Single") << false;
    QTest::newRow("during Batch") << true;
  }
  void clickDuringRunStartsNothing() {
    QFETCH(bool, batch);
    WindowHarness h;
    TForm1& f = h.Open();
    f.show();
    SeriesShape shape;
    shape.slices = 4;
    const fs::path subjectFolder = h.dir.path() / "subj";
    const std::string subject = MakeSubject(subjectFolder, {"1"}, shape);
    // Single accepts any of the series' files, here acqp, while Batch needs the subject file.
    h.openAnswers.push_back(batch ? subject : (subjectFolder / "1" / "acqp").string());
    h.saveAnswers.push_back(h.dir.str("rat.hdr"));
    // Clicks on both commands, waiting to be delivered by the run's first pass of the pump.
    int passes = 0;
    // The clicks are posted once, on the first pass. With 4 slices there are passes left in which
    // they are delivered while the command is still running.
    PumpHook hook([&] {
      if (++passes == 1) {
        PostClick(f.ConvertBtn);
        PostClick(f.BatchBtn);
      }
    });
    (batch ? f.BatchBtn : f.ConvertBtn)->click();
    // Either command opens with its own prompt, so a single message shows that neither posted
    // click started anything.
    QCOMPARE(h.messages, std::vector<std::string>{batch ? kBatchPrompt : kSinglePrompt});
    QVERIFY(passes >= 4);
    // Single uses the chosen name as it is, "rat.img"; Batch adds the scan folder's name and an
    // "x".
    QCOMPARE(Images(h.dir.path()), std::vector<std::string>{batch ? "rat1x.img" : "rat.img"});

    // Once the run is over, a click works again.
    h.messages.clear();
    // Both answer queues are used up, so this run shows its prompt and is then cancelled.
    f.ConvertBtn->click();
    QCOMPARE(h.messages, std::vector<std::string>{kSinglePrompt});
  }

  void closeDuringBatch() {
    // Closing writes the settings at once; the batch still goes to its end (its messages are
    // still shown), and only then does the program end.
    WindowHarness h;
    TForm1& f = h.Open();
    f.show();
    const fs::path subjectFolder = h.dir.path() / "subj";
    h.openAnswers.push_back(MakeSubject(subjectFolder, {"1", "2", "3"}));
    const fs::path out = h.dir.path() / "out";
    // The name already taken belongs to the last scan, so its message can come only after the
    // window has been closed during the first one.
    WriteFile(out / "rat3x.img", "keep");
    h.saveAnswers.push_back((out / "rat.hdr").string());
    std::string settingsAtClose;
    // -1 tells a hook that never closed the window from a close that had not yet quit.
    int quitsAtClose = -1;
    PumpHook hook([&] {
      // Closing hides the window, so this test lets the block run once. The settings and the quit
      // count are read right after close(), before the batch goes on.
      if (f.isVisible()) {
        f.close();
        settingsAtClose = ReadFile(h.settingsPath);
        quitsAtClose = h.quits;
      }
    });
    f.BatchBtn->click();
    QVERIFY(!f.isVisible());
    QCOMPARE(quitsAtClose, 0);
    // Just one quit, though both the close and the end of the run could ask for it: a close during
    // a run puts the quit off until the run is over.
    QCOMPARE(h.quits, 1);
    // Five lines ended by CR LF: the input path, the output name, then the three options, with
    // "NOT " before one that is off.
    QCOMPARE(settingsAtClose, f.InputText() + "\r\n" + (out / "rat.hdr").string() +
                                  "\r\nNOT 3DTO4D\r\nFOVx10\r\nNOT EPIbigendian\r\n");
    QCOMPARE(Images(out), (std::vector<std::string>{"rat1x.img", "rat2x.img", "rat3x.img"}));
    QCOMPARE(h.messages.back(), "An image file exists named " + (out / "rat3x.img").string());
  }

  void eventLoopEndsOnlyAfterTheRun() {
    // As at program start: the real event loop, ended by the window itself.
    QApplication::setQuitOnLastWindowClosed(false);
    WindowHarness h;
    TForm1& f = h.Open();
    f.seams().quit = nullptr;
    f.show();
    const fs::path subjectFolder = h.dir.path() / "subj";
    h.openAnswers.push_back(MakeSubject(subjectFolder, {"1", "2"}));
    h.saveAnswers.push_back(h.dir.str("rat.hdr"));
    bool closed = false;
    PumpHook hook([&] {
      if (!closed) {
        closed = true;
        f.close();
      }
    });
    // Queued, so the click is handled inside exec() below; a direct click would finish the batch
    // before the loop had begun.
    QTimer::singleShot(0, f.BatchBtn, &QToolButton::click);
    Watchdog watchdog;
    // The window's own quit gives 0 and the watchdog gives 1. Both images must exist afterwards,
    // which shows that the loop outlived the batch.
    QCOMPARE(QCoreApplication::exec(), 0);
    QVERIFY(closed);
    QCOMPARE(Images(h.dir.path()), (std::vector<std::string>{"rat1x.img", "rat2x.img"}));

    // Closed while idle, the loop ends at once.
    WindowHarness idle;
    TForm1& g = idle.Open();
    g.seams().quit = nullptr;
    g.show();
    QTimer::singleShot(0, &g, &QWidget::close);
    // The first watchdog is still counting as well, so both loops together have to end within its
    // 20 seconds.
    Watchdog again;
    QCOMPARE(QCoreApplication::exec(), 0);
    // The first settings line is the input path; the 2 extra characters are its CR LF.
    QCOMPARE(ReadFile(idle.settingsPath).substr(0, kDefaultInput.size() + 2),
             kDefaultInput + "\r\n");
  }

  void about() {
    WindowHarness h;
    TForm1& f = h.Open();
    f.AboutBtn->click();
    QCOMPARE(h.messages.size(), std::size_t{1});
    // Checking fragments leaves the rest of the text free to change, and a failure names the part
    // that wasn't found.
    for (const char* part : {"Palomir converter", "2026-12-22", "Written by", "README"})
      QVERIFY2(h.messages[0].find(part) != std::string::npos, part);
    QCOMPARE(h.log.size(), std::size_t{1});
  }

  void realModalWindows() {
    // Without stand-ins the window shows Qt's own boxes and choosers, set up as required. Each
    // callback lets its window go before anything is compared, so a failure cannot hang.
    TempDir dir;
    TForm1::Seams seams;
    seams.settingsPath = dir.str("palomir.ini");
    // An empty function rather than null: with null the window would end the real event loop, as
    // in eventLoopEndsOnlyAfterTheRun.
    seams.quit = [] {};
    TForm1 f(std::move(seams));

    struct Shown {
      QString kind, text;
      // -1 matches none of the expected values, so a field that record never filled can't pass a
      // comparison.
      int icon = -1, buttons = 0, acceptMode = -1, fileMode = -1;
      QString suffix;
      QStringList filters;
      bool noOverwriteQuestion = false;
    };
    std::vector<Shown> shown;
    const auto record = [&shown](QWidget* w) {
      Shown s;
      if (auto* box = qobject_cast<QMessageBox*>(w)) {
        s.kind = "box";
        s.text = box->text();
        s.icon = box->icon();
        s.buttons = box->standardButtons();
      } else if (auto* d = qobject_cast<QFileDialog*>(w)) {
        s.kind = "chooser";
        s.acceptMode = d->acceptMode();
        s.fileMode = d->fileMode();
        s.suffix = d->defaultSuffix();
        s.filters = d->nameFilters();
        s.noOverwriteQuestion = d->testOption(QFileDialog::DontConfirmOverwrite);
      }
      shown.push_back(s);
    };

    // Armed before the command is called, because AboutBtnClick returns only after its box has
    // been closed.
    OnNextModal([&](QWidget* w) {
      record(w);
      w->close();
    });
    f.AboutBtnClick();
    QCOMPARE(shown.size(), std::size_t{1});
    QCOMPARE(shown[0].kind, QString("box"));
    QCOMPARE(shown[0].icon, int(QMessageBox::NoIcon));
    QCOMPARE(shown[0].buttons, int(QMessageBox::Ok));
    QVERIFY(shown[0].text.contains("Palomir converter"));

    // Batch on a subject folder without scan folders, through the real choosers.
    shown.clear();
    WriteFile(dir.path() / "subj" / "subject", "");
    const QString subject = QString::fromStdString((dir.path() / "subj" / "subject").string());
    const QString outFolder = QString::fromStdString(dir.str());
    const auto answerSave = [&](QWidget* w) {
      record(w);
      if (auto* d = qobject_cast<QFileDialog*>(w)) {
        d->setDirectory(outFolder);
        d->selectFile("rat");                // typed without extension
        // QFileDialog makes accept() protected but QDialog has it public. The call through the
        // base is virtual, so the file dialog's own version still runs.
        static_cast<QDialog*>(d)->accept();  // as the OK button does
      } else {
        w->close();
      }
    };
    const auto answerOpen = [&](QWidget* w) {
      record(w);
      // The next callback is armed before this chooser is accepted, since accepting lets the
      // command go on to open the next window. Its timer can't fire until this function has
      // returned, so it doesn't meet the same chooser again.
      OnNextModal(answerSave);
      if (auto* d = qobject_cast<QFileDialog*>(w)) {
        d->selectFile(subject);
        static_cast<QDialog*>(d)->accept();  // as the OK button does
      } else {
        w->close();
      }
    };
    // The three callbacks follow the command's windows: the prompt, then the open chooser, then
    // the save chooser. Each one arms the next.
    OnNextModal([&](QWidget* w) {
      record(w);
      OnNextModal(answerOpen);
      w->close();
    });
    f.BatchBtnClick();
    // Exactly three windows: finding no scan folders brings up no message of its own.
    QCOMPARE(shown.size(), std::size_t{3});
    QCOMPARE(shown[0].text, QString::fromStdString(kBatchPrompt));
    QCOMPARE(shown[1].kind, QString("chooser"));
    QCOMPARE(shown[1].acceptMode, int(QFileDialog::AcceptOpen));
    QCOMPARE(shown[1].fileMode, int(QFileDialog::AnyFile));
    QCOMPARE(shown[2].kind, QString("chooser"));
    QCOMPARE(shown[2].acceptMode, int(QFileDialog::AcceptSave));
    QCOMPARE(shown[2].fileMode, int(QFileDialog::AnyFile));
    QCOMPARE(shown[2].suffix, QString("hdr"));
    QCOMPARE(shown[2].filters,
             (QStringList{"Analyze (*.hdr)", "NIfTI-1 (*.nii)", "NIfTI-1 compressed (*.nii.gz)"}));
    // Qt's own question about replacing an existing file is switched off.
    QVERIFY(shown[2].noOverwriteQuestion);
    QCOMPARE(f.InputText(), subject.toStdString());
    // "rat" was selected without an extension; the chooser's default suffix makes it "rat.hdr".
    QCOMPARE(f.SaveDlg.FileName, dir.str("rat.hdr"));

    // An error box carries the error's text.
    shown.clear();
    OnNextModal([&](QWidget* w) {
      record(w);
      w->close();
    });
    // The quotation marks check that the text reaches the box unchanged.
    f.ShowError("Cannot open \"x\": No such file or directory");
    QCOMPARE(shown.size(), std::size_t{1});
    QCOMPARE(shown[0].icon, int(QMessageBox::Critical));
    QCOMPARE(shown[0].text, QString("Cannot open \"x\": No such file or directory"));
  }
};

// Creates the QApplication that widgets need and runs the private slots as tests. The .moc file is
// included below because the Q_OBJECT class is defined in this .cpp and not in a header.
QTEST_MAIN(CommandsTest)
#include "commands_test.moc"
