// Draws the study window with a study open and every picture in, and saves it: the README's
// picture (scripts/screenshot.sh runs it under Xvfb). Prints how long the table and the
// pictures took from the open.
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QPixmap>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "window/study_window.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc != 4) {
    std::fprintf(stderr, "usage: study_screenshot STUDY ROW OUT.png\n");
    return 2;
  }
  // The BIDS column filled in by a plan into a dataset folder that is never made.
  const QTemporaryDir scratch;
  StudyWindow::Seams seams;
  seams.chooseFolder = [&](const std::string&) {
    return std::optional<std::string>(QFile::encodeName(scratch.filePath("dataset")).toStdString());
  };
  StudyWindow window(seams);
  window.resize(1280, 760);
  window.show();
  QElapsedTimer clock;
  clock.start();
  window.OpenStudy(QFile::encodeName(QString::fromLocal8Bit(argv[1])).toStdString());
  const qint64 table = clock.elapsed();
  while (!window.PicturesDone()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  const qint64 pictures = clock.elapsed();
  window.PlanBidsBtnClick();
  while (window.Busy()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  window.Table->setCurrentCell(std::atoi(argv[2]), StudyWindow::Scan);
  // Ticked rows as a user would leave them before converting.
  for (int r = 0; r < window.Table->rowCount(); r += 2) window.SetTicked(r, true);
  QTimer::singleShot(300, &app, &QCoreApplication::quit);
  QApplication::exec();
  if (!window.grab().save(QString::fromLocal8Bit(argv[3]))) return 1;
  std::printf("%d rows: table %lld ms, every picture %lld ms after the open\n",
              window.Table->rowCount(), static_cast<long long>(table),
              static_cast<long long>(pictures));
  return 0;
}
