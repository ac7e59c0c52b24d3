// Text that fits: under each font a desktop may give the window, every control is as large as
// its contents ask and lies inside the window. The suite runs at 96 dpi and at 144 dpi, both
// as a scale factor and as the screen's logical density (see CMakeLists.txt).
#include <QCheckBox>
#include <QFontDatabase>
#include <QFontInfo>
#include <QLabel>
#include <QProgressBar>
#include <QScreen>
#include <QToolButton>
#include <QtTest>

#include "harness.h"

using namespace palomir::test;

class LayoutTest : public QObject {
  Q_OBJECT

 private slots:
  void textFits_data() {
    QTest::addColumn<QStringList>("families");
    QTest::addColumn<QString>("expected");  // the family that must be in use; empty: any
    QTest::newRow("DejaVu Sans") << QStringList{"DejaVu Sans"} << QString("DejaVu Sans");
    QTest::newRow("Nimbus Sans") << QStringList{"Nimbus Sans"} << QString("Nimbus Sans");
    QTest::newRow("Liberation Sans")
        << QStringList{"Liberation Sans"} << QString("Liberation Sans");
    QTest::newRow("the window's own choice") << QStringList{} << QString();
    QTest::newRow("fallback sans") << QStringList{"No Such Family 7f3a"} << QString();
  }
  void textFits() {
    QFETCH(QStringList, families);
    QFETCH(QString, expected);
    const QStringList installed = QFontDatabase::families();
    if (!expected.isEmpty() &&
        std::none_of(installed.begin(), installed.end(),
                     [&](const QString& name) { return name.startsWith(expected); }))
      QSKIP("font not installed");
    WindowHarness h;
    h.fontFamilies = families;
    TForm1& f = h.Open();
    f.show();
    const QString used = QFontInfo(f.font()).family();
    if (!expected.isEmpty()) QVERIFY2(used.startsWith(expected), qPrintable(used));
    qInfo("%s at %.0f dpi x %.2f: window %dx%d", qPrintable(used), f.screen()->logicalDotsPerInch(),
          f.devicePixelRatioF(), f.width(), f.height());

    // The texts as created; the input path and the status line show paths, which may run past
    // the window's edge as they always have.
    QVERIFY(f.minimumSize() == f.maximumSize());
    const QRect client = f.rect();
    const QList<QWidget*> controls = {f.ConvertBtn,  f.BatchBtn,     f.AboutBtn,    f.Label2,
                                      f.INputLabel,  f.ConvertLabel, f.check4Dto3D, f.EPIbigendian,
                                      f.FOVx10Check, f.ProgressBar1};
    for (QWidget* c : controls) {
      const QString what =
          c->objectName().isEmpty() ? c->metaObject()->className() : c->objectName();
      const QString text = c == f.ProgressBar1 ? QString() : c->property("text").toString();
      const QByteArray where =
          (what + " \"" + text + "\" at " +
           QString("%1,%2 %3x%4").arg(c->x()).arg(c->y()).arg(c->width()).arg(c->height()) +
           QString(", hint %1x%2").arg(c->sizeHint().width()).arg(c->sizeHint().height()))
              .toUtf8();
      QVERIFY2(client.contains(c->geometry()), where.constData());
      // The bar's size hint keeps room for a percentage text that it never shows: only its
      // own minimum counts.
      const QSize wanted = c == f.ProgressBar1 ? c->minimumSizeHint() : c->sizeHint();
      QVERIFY2(wanted.width() <= c->width() && wanted.height() <= c->height(), where.constData());
    }
    // The command column and the texts beside it do not cover each other, nor do the texts on
    // one line.
    QVERIFY(f.ConvertBtn->geometry().right() < f.Label2->x());
    QVERIFY(f.BatchBtn->geometry().right() < f.ConvertLabel->x());
    QVERIFY(f.AboutBtn->geometry().right() < f.check4Dto3D->x());
    QVERIFY(f.Label2->geometry().right() < f.INputLabel->x());
    // Options follow each other down the window, each line of text below the last.
    QVERIFY(f.check4Dto3D->y() < f.EPIbigendian->y() && f.EPIbigendian->y() < f.FOVx10Check->y());
    QVERIFY(f.FOVx10Check->geometry().bottom() < f.ProgressBar1->y());
  }
};

QTEST_MAIN(LayoutTest)
#include "layout_test.moc"
