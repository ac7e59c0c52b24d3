// The settings file: where it is kept (beside the executable or in the user's folder), what
// the first close writes, the round trip of every control, the reading rules, and failures to
// read or write it.
#include <QCheckBox>
#include <QCoreApplication>
#include <QFile>
#include <QLabel>
#include <QStandardPaths>
#include <QToolButton>
#include <QtTest>

#ifdef __linux__
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include "common/paths.h"
#include "harness.h"

using namespace palomir::test;

namespace {

const std::string kDefaults =
    kDefaultInput + "\r\n\r\nNOT 3DTO4D\r\nFOVx10\r\nNOT EPIbigendian\r\n";

// A folder that nobody may write while this lives; its permissions come back afterwards, so
// the temporary folder can be removed.
class ReadOnlyFolder {
 public:
  explicit ReadOnlyFolder(fs::path folder) : folder_(std::move(folder)) {
    fs::create_directories(folder_);
    fs::permissions(folder_, fs::perms::owner_read | fs::perms::owner_exec);
  }
  ~ReadOnlyFolder() { fs::permissions(folder_, fs::perms::owner_all); }
  ReadOnlyFolder(const ReadOnlyFolder&) = delete;
  ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;

 private:
  fs::path folder_;
};

// Run as root (as CI is), file permissions bind only without the capability that overrides
// them: it is taken from this thread, which does all the window's file work, while this lives.
class PermissionsBind {
 public:
  PermissionsBind() {
#ifdef __linux__
    if (geteuid() != 0) return;
    header_.version = _LINUX_CAPABILITY_VERSION_3;
    header_.pid = 0;
    if (syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
    lowered[0].effective &= ~(1u << CAP_DAC_OVERRIDE);
    lowered_ = syscall(SYS_capset, &header_, lowered) == 0;
#endif
  }
  ~PermissionsBind() {
#ifdef __linux__
    if (lowered_) syscall(SYS_capset, &header_, saved_);
#endif
  }
  PermissionsBind(const PermissionsBind&) = delete;
  PermissionsBind& operator=(const PermissionsBind&) = delete;

  // Whether a read-only folder really is one for us now.
  static bool Holds(const fs::path& readOnlyFolder) {
    std::FILE* f = std::fopen((readOnlyFolder / "probe").string().c_str(), "wb");
    if (!f) return true;
    std::fclose(f);
    fs::remove(readOnlyFolder / "probe");
    return false;
  }

 private:
#ifdef __linux__
  __user_cap_header_struct header_{};
  __user_cap_data_struct saved_[2]{};
#endif
  bool lowered_ = false;
};

}  // namespace

Q_DECLARE_METATYPE(std::string)

class SettingsTest : public QObject {
  Q_OBJECT

 private slots:
  // Nothing here may reach the real user's configuration folder.
  void initTestCase() { QStandardPaths::setTestModeEnabled(true); }

  void thePlaces() {
    // The test program has no extension, so ".ini" is appended to its whole name.
    const std::string exe =
        QFile::encodeName(QCoreApplication::applicationFilePath()).toStdString();
    QCOMPARE(TForm1::DefaultSettingsPath(), exe + ".ini");
    const std::string config =
        QFile::encodeName(QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation))
            .toStdString();
    QVERIFY(!config.empty());
    QCOMPARE(TForm1::UserSettingsPath(), config + "/palomir.ini");
    WindowHarness h;
    QCOMPARE(h.Open().SettingsPath(), h.settingsPath);
  }

  void placeChosen_data() {
    QTest::addColumn<bool>("besideFile");      // a copy lies beside the executable
    QTest::addColumn<bool>("besideWritable");  // its folder (and the copy) can be written
    QTest::addColumn<bool>("userWritable");    // the user's configuration folder can be made
    QTest::addColumn<QString>("readFrom");     // "beside", "user" or empty for defaults
    QTest::addColumn<QString>("writtenTo");    // "beside", "user" or "neither"
    QTest::newRow("portable copy") << true << true << true << "beside"
                                   << "beside";
    QTest::newRow("installed, first start") << false << false << true << ""
                                            << "user";
    QTest::newRow("writable folder, no copy") << false << true << true << ""
                                              << "user";
    QTest::newRow("read-only copy") << true << false << true << "beside"
                                    << "user";
    QTest::newRow("nothing writable") << false << false << false << ""
                                      << "neither";
    QTest::newRow("read-only copy, nothing writable") << true << false << false << "beside"
                                                      << "neither";
  }
  void placeChosen() {
    QFETCH(bool, besideFile);
    QFETCH(bool, besideWritable);
    QFETCH(bool, userWritable);
    QFETCH(QString, readFrom);
    QFETCH(QString, writtenTo);
    WindowHarness h;
    h.settingsPath.clear();
    const fs::path binFolder = h.dir.path() / "bin";
    h.besideExePath = (binFolder / "palomir.ini").string();
    // The user's folder does not exist yet: the first save makes it, two levels deep.
    const fs::path home = h.dir.path() / "home";
    h.userSettingsPath = (home / ".config" / "palomir" / "palomir.ini").string();
    const std::string copy = "/from/beside\r\n/out.hdr\r\n3DTO4D\r\nFOVx10\r\nNOT EPIbigendian\r\n";
    if (besideFile) WriteFile(h.besideExePath, copy);
    fs::create_directories(binFolder);
    fs::create_directories(home);
    std::optional<ReadOnlyFolder> lockedBin, lockedHome;
    if (!besideWritable) {
      if (besideFile)
        fs::permissions(h.besideExePath, fs::perms::owner_read, fs::perm_options::replace);
      lockedBin.emplace(binFolder);
    }
    if (!userWritable) lockedHome.emplace(home);
    PermissionsBind binding;
    if ((lockedBin && !PermissionsBind::Holds(binFolder)) ||
        (lockedHome && !PermissionsBind::Holds(home)))
      QSKIP("file permissions do not bind for this user");

    {
      TForm1& f = h.Open();
      QCOMPARE(h.log, std::vector<std::string>{});
      QCOMPARE(f.SettingsReadPath(), readFrom == "beside" ? h.besideExePath
                                     : readFrom == "user" ? h.userSettingsPath
                                                          : std::string());
      QCOMPARE(f.InputText(), readFrom.isEmpty() ? kDefaultInput : std::string("/from/beside"));
      QCOMPARE(f.check4Dto3D->isChecked(), !readFrom.isEmpty());
      f.SetInputText("/changed");
      f.show();
      f.close();
      QVERIFY(!f.isVisible());
      QCOMPARE(h.quits, 1);
      if (writtenTo == "neither") {
        // One box, naming every place tried.
        QCOMPARE(h.log.size(), std::size_t{1});
        QVERIFY2(h.errors.at(0).find(h.userSettingsPath) != std::string::npos, h.errors[0].c_str());
        QVERIFY2(h.errors[0].find(h.besideExePath) != std::string::npos, h.errors[0].c_str());
      } else {
        QCOMPARE(h.log, std::vector<std::string>{});
      }
    }
    // A place not written to is left as it was.
    if (writtenTo != "beside") {
      QCOMPARE(fs::exists(h.besideExePath), besideFile);
      if (besideFile) QCOMPARE(ReadFile(h.besideExePath), copy);
    }
    QCOMPARE(fs::exists(h.userSettingsPath), writtenTo == "user");
    if (writtenTo == "neither") return;
    const std::string written = writtenTo == "beside" ? h.besideExePath : h.userSettingsPath;
    QCOMPARE(ReadFile(written).substr(0, 10), std::string("/changed\r\n"));

    // The next start reads what this close wrote.
    WindowHarness again;
    again.settingsPath.clear();
    again.besideExePath = h.besideExePath;
    again.userSettingsPath = h.userSettingsPath;
    TForm1& g = again.Open();
    QCOMPARE(g.SettingsReadPath(), written);
    QCOMPARE(g.InputText(), std::string("/changed"));
    QCOMPARE(g.SettingsPath(), written);
    g.close();
    QCOMPARE(again.log, std::vector<std::string>{});
  }

  void firstCloseWritesDefaults() {
    WindowHarness h;
    TForm1& f = h.Open();
    QVERIFY(!fs::exists(h.settingsPath));
    QVERIFY(h.log.empty());
    f.close();
    QCOMPARE(ReadFile(h.settingsPath), kDefaults);
    QCOMPARE(h.quits, 1);
    // Rewritten at every close, changed or not.
    WriteFile(h.settingsPath, "junk");
    f.close();
    QCOMPARE(ReadFile(h.settingsPath), kDefaults);
  }

  void roundTrip_data() {
    QTest::addColumn<bool>("split");
    QTest::addColumn<bool>("scale");
    QTest::addColumn<bool>("epi");
    QTest::newRow("every option moved") << true << false << true;
    QTest::newRow("options as created") << false << true << false;
  }
  void roundTrip() {
    QFETCH(bool, split);
    QFETCH(bool, scale);
    QFETCH(bool, epi);
    WindowHarness h;
    // Bytes that are not valid UTF-8 must come back unchanged.
    const std::string input = h.dir.str("in\xe9 put/2dseq");
    const std::string saveTyped = h.dir.str("out.d/rat");
    {
      TForm1& f = h.Open();
      // Single sets the input path (its run fails: no study files there) ...
      h.openAnswers.push_back(input);
      f.ConvertBtn->click();
      // ... Batch on a subject folder without scan folders sets the save name.
      h.openAnswers.push_back(MakeSubjectlessFolder(h));
      h.saveAnswers.push_back(saveTyped);
      f.BatchBtn->click();
      h.openAnswers.push_back(input);
      f.ConvertBtn->click();
      f.check4Dto3D->setChecked(split);
      f.FOVx10Check->setChecked(scale);
      f.EPIbigendian->setChecked(epi);
      f.close();
    }
    const std::string saved = ReadFile(h.settingsPath);
    QCOMPARE(saved, input + "\r\n" + saveTyped + ".hdr\r\n" + (split ? "" : "NOT ") + "3DTO4D\r\n" +
                        (scale ? "" : "NOT ") + "FOVx10\r\n" + (epi ? "" : "NOT ") +
                        "EPIbigendian\r\n");

    WindowHarness again;
    again.settingsPath = h.settingsPath;
    TForm1& g = again.Open();
    QVERIFY(again.log.empty());
    QCOMPARE(g.InputText(), input);
    // Shown whole, or shortened to fit with the whole path as its tooltip.
    const QString shown =
        g.INputLabel->toolTip().isEmpty() ? g.INputLabel->text() : g.INputLabel->toolTip();
    QCOMPARE(shown, QFile::decodeName(QByteArray::fromStdString(input)));
    QCOMPARE(g.OpenDialog1.FileName, input);
    QCOMPARE(g.OpenDialog1.InitialDir, palomir::FolderPart(input));
    QCOMPARE(g.SaveDlg.FileName, saveTyped + ".hdr");
    QCOMPARE(g.SaveDlg.InitialDir, h.dir.str("out.d/"));
    QCOMPARE(g.check4Dto3D->isChecked(), split);
    QCOMPARE(g.FOVx10Check->isChecked(), scale);
    QCOMPARE(g.EPIbigendian->isChecked(), epi);
    // The choosers start from what was read.
    g.ConvertBtn->click();
    QCOMPARE(again.openSeen.at(0).FileName, input);
    QCOMPARE(g.SaveDlg.DefaultExt, std::string("hdr"));
  }

  void readingRules_data() {
    QTest::addColumn<std::string>("file");
    QTest::addColumn<std::string>("line1");
    QTest::addColumn<std::string>("line2");
    QTest::addColumn<bool>("split");
    QTest::addColumn<bool>("scale");
    QTest::addColumn<bool>("epi");
    const std::string longLine(5000, 'x');
    QTest::newRow("all five words")
        << std::string("/a/in\r\n/b/out.hdr\r\n3DTO4D\r\nNOT FOVx10\r\nEPIbigendian\r\n")
        << std::string("/a/in") << std::string("/b/out.hdr") << true << false << true;
    QTest::newRow("two lines") << std::string("/a/in\r\n/b/out.hdr\r\n") << std::string("/a/in")
                               << std::string("/b/out.hdr") << false << true << false;
    QTest::newRow("empty file") << std::string() << std::string() << std::string() << false << true
                                << false;
    QTest::newRow("line feeds alone")
        << std::string("/a/in\n/b/out\n3DTO4D\nNOT FOVx10\nEPIbigendian\n")
        << std::string("/a/in\n/b/out\n3DTO4D\nNOT FOVx10\nEPIbigendian\n") << std::string()
        << false << true << false;
    QTest::newRow("other letter case")
        << std::string("i\r\no\r\n3dto4d\r\nNOT FOVX10\r\nepibigendian\r\n") << std::string("i")
        << std::string("o") << false << true << false;
    QTest::newRow("words with a blank")
        << std::string("i\r\no\r\n3DTO4D \r\nNOT FOVx10 \r\n EPIbigendian\r\n") << std::string("i")
        << std::string("o") << false << true << false;
    QTest::newRow("line 4 reads FOVx10")
        << std::string("i\r\no\r\nNOT 3DTO4D\r\nFOVx10\r\n") << std::string("i") << std::string("o")
        << false << true << false;
    QTest::newRow("lone CRs, no end at the end")
        << std::string("i\ro\r3DTO4D\rNOT FOVx10\rEPIbigendian") << std::string("i")
        << std::string("o") << true << false << true;
    QTest::newRow("LF after CR belongs to it, once")
        << std::string("i\r\r\n3DTO4D\r\n\nNOT FOVx10\r\n") << std::string("i") << std::string()
        << true << true << false;
    QTest::newRow("byte 26 ends the text")
        << std::string("i\r\n\x1a/b/out\r\n3DTO4D\r\nNOT FOVx10\r\nEPIbigendian\r\n")
        << std::string("i") << std::string() << false << true << false;
    QTest::newRow("byte 26 inside a line")
        << std::string("/a/in\x1a\r\n3DTO4D\r\n") << std::string("/a/in") << std::string() << false
        << true << false;
    QTest::newRow("long line, sixth line unread")
        << longLine + "\r\no\r\n3DTO4D\r\nNOT FOVx10\r\nEPIbigendian\r\nNOT EPIbigendian\r\n"
        << longLine << std::string("o") << true << false << true;
  }
  void readingRules() {
    QFETCH(std::string, file);
    QFETCH(std::string, line1);
    QFETCH(std::string, line2);
    QFETCH(bool, split);
    QFETCH(bool, scale);
    QFETCH(bool, epi);
    WindowHarness h;
    WriteFile(h.settingsPath, file);
    TForm1& f = h.Open();
    QVERIFY(h.log.empty());
    QCOMPARE(f.InputText(), line1);
    QCOMPARE(f.OpenDialog1.FileName, line1);
    QCOMPARE(f.OpenDialog1.InitialDir, palomir::FolderPart(line1));
    QCOMPARE(f.SaveDlg.FileName, line2);
    QCOMPARE(f.SaveDlg.InitialDir, palomir::FolderPart(line2));
    QCOMPARE(f.check4Dto3D->isChecked(), split);
    QCOMPARE(f.FOVx10Check->isChecked(), scale);
    QCOMPARE(f.EPIbigendian->isChecked(), epi);
    QVERIFY(!f.INputLabel->text().contains('\n'));  // shown on one line
  }

  void folderOfThatNameCountsAsNone() {
    WindowHarness h;
    fs::create_directories(h.settingsPath);
    TForm1& f = h.Open();
    QVERIFY(h.log.empty());
    QCOMPARE(f.InputText(), kDefaultInput);
    // It cannot be written over either: the failure is shown, and the window still closes.
    f.show();
    f.close();
    QCOMPARE(h.errors.size(), std::size_t{1});
    QVERIFY2(h.errors[0].find(h.settingsPath) != std::string::npos, h.errors[0].c_str());
    QVERIFY(!f.isVisible());
    QCOMPARE(h.quits, 1);
  }

  void unwritableLocation() {
    WindowHarness h;
    h.settingsPath = h.dir.str("no such folder/palomir.ini");
    TForm1& f = h.Open();
    f.show();
    f.close();
    QCOMPARE(h.log.size(), std::size_t{1});
    QVERIFY2(h.errors.at(0).rfind("Cannot create \"" + h.settingsPath + "\": ", 0) == 0,
             h.errors[0].c_str());
    QVERIFY(!f.isVisible());
    QCOMPARE(h.quits, 1);
  }

  void unreadableFile() {
#ifndef __linux__
    QSKIP("needs a file that exists but cannot be read");
#else
    // Reading this process's own memory at offset 0 fails, whoever runs the test.
    WindowHarness h;
    h.settingsPath = "/proc/self/mem";
    TForm1& f = h.Open();
    QCOMPARE(h.errors.size(), std::size_t{1});
    QVERIFY2(h.errors[0].rfind("Cannot read \"/proc/self/mem\": ", 0) == 0, h.errors[0].c_str());
    QCOMPARE(f.InputText(), kDefaultInput);
    QVERIFY(f.FOVx10Check->isChecked());
    // Never closed here: the window must not write to that path.
#endif
  }

 private:
  static std::string MakeSubjectlessFolder(WindowHarness& h) {
    WriteFile(h.dir.path() / "subj" / "subject", "");
    return (h.dir.path() / "subj" / "subject").string();
  }
};

QTEST_MAIN(SettingsTest)
#include "settings_test.moc"
