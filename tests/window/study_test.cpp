// The study window driven as a user drives it: open a study, tick, convert, make a BIDS dataset,
// cancel; what it writes compared byte for byte with what palomir-convert writes.
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QTableWidget>
#include <QToolButton>
#include <QUrl>
#include <QtTest>
#include <map>

#include "common/DiskSpaceKludge.h"
#include "harness.h"
#include "series/study_list.h"
#include "window/study_window.h"

using namespace palomir::test;

namespace {

std::int64_t PlentyOfSpace(const std::string&) {
  return std::int64_t{1} << 40;
}

// The repository's example study, copied so that nothing is written beside the original.
std::string CopyExample(const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy(PALOMIR_EXAMPLE, to, fs::copy_options::recursive);
  return Utf8(to);
}

int RunCli(const QStringList& arguments) {
  QProcess p;
  p.start(QStringLiteral(PALOMIR_CONVERT), arguments);
  if (!p.waitForFinished(60000)) return -1;
  return p.exitCode();
}

// Every file under folder by its relative path, with its bytes (hidden names included: a
// temporary left behind must show).
std::map<std::string, std::string> Tree(const fs::path& folder) {
  std::map<std::string, std::string> files;
  if (!fs::exists(folder)) return files;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (e.is_regular_file())
      files[fs::relative(e.path(), folder).generic_string()] = ReadFile(e.path());
  return files;
}

std::vector<std::string> Names(const std::map<std::string, std::string>& tree) {
  std::vector<std::string> names;
  for (const auto& [name, bytes] : tree) names.push_back(name);
  return names;
}

// Opens the study in the main window's study window and waits for every picture.
StudyWindow& OpenAndDraw(TForm1& f, const std::string& study) {
  StudyWindow& s = f.Study(study);
  [&] { QTRY_VERIFY_WITH_TIMEOUT(s.PicturesDone(), 30000); }();
  return s;
}

void WaitForWork(StudyWindow& s) {
  QTRY_VERIFY_WITH_TIMEOUT(!s.Busy(), 60000);
}

}  // namespace

class StudyTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() { palomir::SetDiskFreeBytesMethod(&PlentyOfSpace); }
  void cleanupTestCase() { palomir::SetDiskFreeBytesMethod(nullptr); }

  void tableAndConvert_data() {
    QTest::addColumn<int>("format");
    QTest::addColumn<int>("orient");
    QTest::addColumn<QString>("extension");
    QTest::addColumn<QStringList>("cliOptions");
    QTest::newRow("Analyze, x10") << 0 << 0 << "img" << QStringList{};
    QTest::newRow("NIfTI-1") << 1 << 0 << "nii" << QStringList{};
    QTest::newRow("NIfTI-1 compressed, animal's axes")
        << 2 << 1 << "nii.gz" << QStringList{"--orient", "animal"};
  }
  // The table holds the listing's facts and a picture per row; the ticked rows convert to
  // exactly the files the command line writes for each reconstruction under the same names.
  void tableAndConvert() {
    QFETCH(int, format);
    QFETCH(int, orient);
    QFETCH(QString, extension);
    QFETCH(QStringList, cliOptions);
    WindowHarness h;
    TForm1& f = h.Open();
    const std::string study = CopyExample(h.dir.path() / "study");
    StudyWindow& s = OpenAndDraw(f, study);

    const palomir::StudyListing listing = palomir::ListStudy(study);
    QCOMPARE(s.Table->rowCount(), static_cast<int>(listing.entries.size()));
    QCOMPARE(s.Table->rowCount(), 2);
    for (int r = 0; r < 2; ++r) {
      const auto& e = listing.entries[static_cast<std::size_t>(r)];
      QCOMPARE(s.Table->item(r, StudyWindow::Scan)->text().toStdString(), e.scan);
      QCOMPARE(s.Table->item(r, StudyWindow::Matrix)->text().toStdString(), e.matrix);
      QCOMPARE(s.Table->item(r, StudyWindow::Voxel)->text().toStdString(), e.voxelSize);
      QVERIFY(!s.Table->item(r, StudyWindow::Picture)->icon().isNull());
    }
    // The larger view of the first row: three planes and the slices to move through.
    QVERIFY(!s.Views[0]->pixmap().isNull());
    QVERIFY(!s.Views[1]->pixmap().isNull());
    QCOMPARE(s.SliceSlider->maximum(), 2);
    QVERIFY(s.Facts->text().contains("32x32"));
    s.Table->setCurrentCell(1, StudyWindow::Scan);
    QCOMPARE(s.VolumeSlider->maximum(), 3);

    s.FormatBox->setCurrentIndex(format);
    s.OrientBox->setCurrentIndex(orient);
    QCOMPARE(s.X10Check->isChecked(), format == 0);  // the command line's default per format
    s.SetTicked(0, true);
    s.SetTicked(1, true);
    fs::create_directories(h.dir.path() / "out");
    h.folderAnswers.push_back(h.dir.str("out"));
    s.ConvertBtnClick();
    WaitForWork(s);
    QVERIFY2(s.ReportText().rfind("Done: 2 of 2 series", 0) == 0, s.ReportText().c_str());

    fs::create_directories(h.dir.path() / "cli");
    for (const char* scan : {"1", "2"}) {
      QStringList args = cliOptions;
      args << QString::fromStdString(study + "/" + scan + "/pdata/1")
           << QString::fromStdString(h.dir.str("cli/")) + scan + "_1." + extension;
      QCOMPARE(RunCli(args), 0);
    }
    const auto ours = Tree(h.dir.path() / "out"), theirs = Tree(h.dir.path() / "cli");
    QCOMPARE(Names(ours), Names(theirs));
    QVERIFY(ours == theirs);
    QCOMPARE(s.Written().size(), ours.size());

    QVERIFY(s.OpenFolderBtn->isEnabled());
    s.OpenFolderBtn->click();
    QCOMPARE(h.openedFolders, std::vector<std::string>{h.dir.str("out")});
  }

  // The plan shows each row's place before anything exists; writing it gives the command
  // line's dataset, and the places the plan showed.
  void bidsPlanThenWrite() {
    WindowHarness h;
    TForm1& f = h.Open();
    const std::string study = CopyExample(h.dir.path() / "study");
    StudyWindow& s = OpenAndDraw(f, study);
    s.OrientBox->setCurrentIndex(1);  // the animal's axes, the command line's default for BIDS
    h.folderAnswers.push_back(h.dir.str("ours/ds"));
    s.PlanBidsBtnClick();
    WaitForWork(s);
    QVERIFY(!fs::exists(h.dir.path() / "ours"));
    QVERIFY(s.BidsPlan().has_value());
    std::vector<std::string> planned;
    for (const auto& series : s.BidsPlan()->series)
      for (const auto& image : series.images) planned.push_back(image);
    // The map leaves the localizer out; the diffusion scan goes to dwi.
    QVERIFY2(planned.size() == 1, s.ReportText().c_str());
    QCOMPARE(s.Table->item(0, StudyWindow::Bids)->text(), QString("skipped: localizer"));
    QVERIFY(s.Table->item(1, StudyWindow::Bids)->text().startsWith("sub-phantom/ses-example/dwi/"));
    for (const char* part : {"Would be written (1)", "Skipped (1)"})
      QVERIFY2(s.ReportText().find(part) != std::string::npos, part);
    QVERIFY(s.WriteBidsBtn->isEnabled());

    s.WriteBidsBtn->click();
    WaitForWork(s);
    QVERIFY2(s.ReportText().rfind("Done: the dataset", 0) == 0, s.ReportText().c_str());
    for (const std::string& image : planned)
      QVERIFY2(fs::exists(h.dir.path() / "ours" / "ds" / image), image.c_str());
    QCOMPARE(RunCli({"--bids", QString::fromStdString(h.dir.str("theirs/ds")),
                     QString::fromStdString(study)}),
             0);
    const auto ours = Tree(h.dir.path() / "ours" / "ds");
    const auto theirs = Tree(h.dir.path() / "theirs" / "ds");
    QCOMPARE(Names(ours), Names(theirs));
    QVERIFY(ours == theirs);

    // A folder of other files is refused before anything is planned.
    WriteFile(h.dir.path() / "other" / "notes.txt", "x");
    h.folderAnswers.push_back(h.dir.str("other"));
    s.PlanBidsBtnClick();
    QVERIFY(!s.Busy());
    QCOMPARE(h.studyMessages.size(), std::size_t{1});
    QVERIFY(h.studyMessages[0].find("not a dataset that palomir-convert wrote") !=
            std::string::npos);
  }

  // Cancel ends the run at the next whole file: what is left is whole pairs, as the command
  // line leaves after an interruption, and the rest is reported as not converted.
  void cancel() {
    WindowHarness h;
    TForm1& f = h.Open();
    SeriesShape shape;
    shape.x = 64;
    shape.y = 64;
    shape.slices = 8;
    shape.volumes = 60;
    WriteFile(h.dir.path() / "study" / "subject", "subject\n");
    for (const char* scan : {"1", "2"})
      WriteSeries(MakeSeries(h.dir.path() / "study" / scan, shape));
    StudyWindow& s = OpenAndDraw(f, h.dir.str("study"));
    s.SplitCheck->setChecked(true);
    s.SetTicked(0, true);
    s.SetTicked(1, true);
    fs::create_directories(h.dir.path() / "out");
    s.SetOutputFolder(h.dir.str("out"));
    s.ConvertBtnClick();
    QVERIFY(s.Busy());
    QVERIFY(s.CancelBtn->isEnabled());
    // The engine runs one conversion at a time: Single waits, and says why.
    f.ConvertBtnClick();
    QCOMPARE(h.log, std::vector<std::string>{
                        "message: The study window is converting: wait for it to end, or cancel "
                        "it there."});
    s.CancelBtn->click();
    WaitForWork(s);
    QVERIFY2(s.ReportText().rfind("Cancelled: ", 0) == 0, s.ReportText().c_str());
    QVERIFY2(s.ReportText().find("2/pdata/1: not converted") != std::string::npos,
             s.ReportText().c_str());
    const auto files = Tree(h.dir.path() / "out");
    const std::uint64_t volumeBytes = 64 * 64 * 8 * 2;
    for (const auto& [name, bytes] : files) {
      QVERIFY2(name.front() != '.', name.c_str());
      if (name.size() > 4 && name.substr(name.size() - 4) == ".img") {
        QCOMPARE(bytes.size(), volumeBytes);
        QVERIFY(files.count(name.substr(0, name.size() - 4) + ".hdr"));
      }
    }
    QVERIFY(files.size() < 2 * 2 * 60);
  }

  // A study of 60 scans is listed at once (the pictures follow); a scan that would not convert
  // is shown greyed, without a tick box, with its reason.
  void manyScansAndABadOne() {
    WindowHarness h;
    TForm1& f = h.Open();
    WriteFile(h.dir.path() / "study" / "subject", "subject\n");
    for (int scan = 1; scan <= 60; ++scan)
      WriteSeries(MakeSeries(h.dir.path() / "study" / std::to_string(scan)));
    Series bad = MakeSeries(h.dir.path() / "study" / "61");
    WriteSeries(bad);
    fs::remove(bad.recoFolder / "2dseq");
    StudyWindow& s = f.Study(h.dir.str("study"));
    QCOMPARE(s.Table->rowCount(), 61);
    QTRY_VERIFY_WITH_TIMEOUT(s.PicturesDone(), 30000);
    const QTableWidgetItem* item = s.Table->item(60, StudyWindow::Picture);
    QVERIFY(!(item->flags() & Qt::ItemIsUserCheckable));
    QVERIFY(!s.Table->item(60, StudyWindow::Note)->text().isEmpty());
    QVERIFY(item->toolTip().contains(s.Table->item(60, StudyWindow::Note)->text()));
    QVERIFY(s.Table->item(0, StudyWindow::Picture)->flags() & Qt::ItemIsUserCheckable);

    // Nothing ticked: the user is told, nothing is asked.
    s.ConvertBtnClick();
    QCOMPARE(h.studyMessages.size(), std::size_t{1});
    QVERIFY(h.studyMessages[0].find("Tick") != std::string::npos);
  }

  // A study's folder or its subject file dropped onto the study window opens it.
  void dropAStudy() {
    for (const char* dropping : {"/subject", ""}) {
      WindowHarness h;
      TForm1& f = h.Open();
      const std::string study = CopyExample(h.dir.path() / "study");
      const std::string dropped = study + dropping;
      StudyWindow& s = f.Study();
      QCOMPARE(s.Table->rowCount(), 0);
      QMimeData data;
      data.setUrls({QUrl::fromLocalFile(QString::fromStdString(dropped))});
      const QPointF at(10, 10);
      QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
      QCoreApplication::sendEvent(&s, &enter);
      QVERIFY(enter.isAccepted());
      QDropEvent drop(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
      QCoreApplication::sendEvent(&s, &drop);
      QTRY_COMPARE(s.StudyPath(), study);
      QCOMPARE(s.Table->rowCount(), 2);
      QTRY_VERIFY(s.PicturesDone());
    }
  }

  // A zipped study opens through its button and converts as the folder it holds.
  void openAZip() {
    WindowHarness h;
    TForm1& f = h.Open();
    const std::string study = CopyExample(h.dir.path() / "study");
    const std::string zip = h.dir.str("study.zip");
    QProcess zipper;
    zipper.start(QStringLiteral("python3"),
                 {QStringLiteral("-c"),
                  QStringLiteral("import shutil, sys; shutil.make_archive(sys.argv[1], 'zip', "
                                 "sys.argv[2])"),
                  QString::fromStdString(h.dir.str("study")), QString::fromStdString(study)});
    QVERIFY(zipper.waitForFinished(60000) && zipper.exitCode() == 0);
    StudyWindow& s = f.Study();
    h.folderAnswers.push_back(zip);
    s.OpenZipBtn->click();
    QTRY_COMPARE(s.StudyPath(), zip);
    QCOMPARE(s.Table->rowCount(), 2);
    QTRY_VERIFY_WITH_TIMEOUT(s.PicturesDone(), 30000);
    QVERIFY(!s.Table->item(0, StudyWindow::Picture)->icon().isNull());
    s.FormatBox->setCurrentIndex(1);
    s.SetTicked(0, true);
    fs::create_directories(h.dir.path() / "out");
    h.folderAnswers.push_back(h.dir.str("out"));
    s.ConvertBtnClick();
    WaitForWork(s);
    QVERIFY2(s.ReportText().rfind("Done: 1 of 1 series", 0) == 0, s.ReportText().c_str());
    fs::create_directories(h.dir.path() / "cli");
    QCOMPARE(RunCli({QString::fromStdString(study + "/1/pdata/1"),
                     QString::fromStdString(h.dir.str("cli/1_1.nii"))}),
             0);
    const auto ours = Tree(h.dir.path() / "out"), theirs = Tree(h.dir.path() / "cli");
    QCOMPARE(Names(ours), Names(theirs));
    // The sidecar names the folder the study was read from: compare the images.
    QVERIFY(ours.at("1_1.nii") == theirs.at("1_1.nii"));
  }

  void batchGivenASeriesFile_data() {
    QTest::addColumn<QString>("file");
    QTest::newRow("2dseq") << "pdata/1/2dseq";
    QTest::newRow("acqp") << "acqp";
  }
  // Batch wants a subject file: given a file of one series it says so, and asks nothing more.
  void batchGivenASeriesFile() {
    QFETCH(QString, file);
    WindowHarness h;
    TForm1& f = h.Open();
    WriteFile(h.dir.path() / "study" / "subject", "subject\n");
    WriteSeries(MakeSeries(h.dir.path() / "study" / "5"));
    fs::create_directories(h.dir.path() / "out");
    h.openAnswers.push_back(h.dir.str("study/5/") + file.toStdString());
    h.saveAnswers.push_back(h.dir.str("out/rat"));
    f.BatchBtnClick();
    QCOMPARE(h.messages.size(), std::size_t{2});
    const std::string& said = h.messages[1];
    for (const char* part : {"'subject' file", "Single", "Study"})
      QVERIFY2(said.find(part) != std::string::npos, said.c_str());
    QCOMPARE(std::count(h.log.begin(), h.log.end(), std::string("save")), 0);
    QVERIFY(fs::is_empty(h.dir.path() / "out"));
  }

  // A long input path is shortened in its middle to fit the window, whole in its tooltip; a
  // short one is shown as it is. About names the version.
  void elisionAndVersion() {
    WindowHarness h;
    TForm1& f = h.Open();
    const std::string longPath = "/data/" + std::string(200, 'x') + "/study/5/pdata/1/2dseq";
    f.SetInputText(longPath);
    QCOMPARE(f.InputText(), longPath);
    QVERIFY(f.INputLabel->text() != QString::fromStdString(longPath));
    QVERIFY(f.INputLabel->text().startsWith("/data/"));
    QVERIFY(f.INputLabel->text().endsWith("2dseq"));
    QCOMPARE(f.INputLabel->toolTip(), QString::fromStdString(longPath));
    QVERIFY(f.INputLabel->geometry().right() < f.width());
    f.SetInputText("/data/rat");
    QCOMPARE(f.INputLabel->text(), QString("/data/rat"));
    QVERIFY(f.INputLabel->toolTip().isEmpty());

    f.AboutBtnClick();
    QVERIFY(h.messages.back().find("Version " PALOMIR_VERSION " (commit ") != std::string::npos);
  }
};

QTEST_MAIN(StudyTest)
#include "study_test.moc"
