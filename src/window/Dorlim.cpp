#include <QApplication>
#include <QFile>
#include <QStringList>

#include "window/main.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  // The user's settings folder is named after the program, whatever the executable is called.
  QApplication::setApplicationName(QStringLiteral("palomir"));
  // The desktop entry's name, which Wayland compositors match to find the window's icon.
  QGuiApplication::setDesktopFileName(QStringLiteral("palomir"));
  // Closing the window while a run works lets the run finish first; the window ends the event
  // loop itself once no command is running.
  QApplication::setQuitOnLastWindowClosed(false);
  TForm1 Form1;
  Form1.ShowCentred();
  // palomir STUDY: the study opened in the study window beside the main one.
  const QStringList arguments = QApplication::arguments();
  if (arguments.size() > 1) Form1.Study(QFile::encodeName(arguments.at(1)).toStdString());
  return QApplication::exec();
}
