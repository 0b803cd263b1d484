// The window started without the vendor library maps neither libftdi nor libusb (nor libudev,
// which libusb brings) before a device operation: the libftdi backend is a module loaded on
// first use.
#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QString>

#include "app_fixture.h"
#include "device/d2xx_binding.h"

namespace {

TEST(StartupMapping, ShownWindowMapsNoUsbLibraryBeforeADeviceOperation) {
  if (BindD2xxLibrary().loaded()) GTEST_SKIP() << "the vendor library is installed here: it is the backend";
  QProcessEnvironment environment = OffscreenEnvironment();
  environment.insert(QStringLiteral("KESTO_REPORT_FIRST_FRAME"), QStringLiteral("1"));
  QProcess program;
  program.setProcessEnvironment(environment);
  program.start(QStringLiteral(KESTO_PROGRAM_FILE), {});
  ASSERT_TRUE(program.waitForStarted());
  QString out;
  while (!out.contains(QStringLiteral("first-frame")) && program.waitForReadyRead(30000)) {
    out += QString::fromLocal8Bit(program.readAllStandardOutput());
  }
  QFile maps(QStringLiteral("/proc/%1/maps").arg(program.processId()));
  const bool opened = maps.open(QIODevice::ReadOnly);
  const QString mapped = opened ? QString::fromLocal8Bit(maps.readAll()) : QString();
  program.kill();
  program.waitForFinished();

  ASSERT_TRUE(out.contains(QStringLiteral("first-frame"))) << "no first frame: " << out.toStdString();
  ASSERT_TRUE(opened);
  ASSERT_TRUE(mapped.contains(QStringLiteral("libQt6Widgets"))) << "not the program's maps";
  for (const char* library : {"libftdi1.so", "libusb-1.0.so", "libudev.so", "kesto-usb-libftdi.so"}) {
    EXPECT_FALSE(mapped.contains(QString::fromLatin1(library))) << library << " is mapped";
  }
}

}  // namespace
