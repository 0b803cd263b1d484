// `cmake --install` puts the program, its desktop entry and its icons where a Linux desktop finds them.
#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QProcess>
#include <QTemporaryDir>

#include "app_fixture.h"

namespace {

// The fixture runs cmake --install once for the whole suite, into a temporary prefix that every
// test reads from; each test first asserts that the install succeeded and prints the merged cmake
// output if it did not.
class Install : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    EnsureTestApplication();
    // The prefix is made on the heap so it outlives each test; TearDownTestSuite deletes it, which
    // removes the installed tree.
    prefix = new QTemporaryDir;
    QProcess cmake;
    cmake.setProcessChannelMode(QProcess::MergedChannels);
    cmake.start(QStringLiteral(KESTO_CMAKE_COMMAND), {QStringLiteral("--install"), QStringLiteral(KESTO_BUILD_DIR),
                                                      QStringLiteral("--prefix"), prefix->path()});
    // A timeout after 120 s, a crash or a nonzero exit code each leave installed false.
    installed = cmake.waitForFinished(120000) && cmake.exitStatus() == QProcess::NormalExit && cmake.exitCode() == 0;
    // Merged channels put cmake's errors into this log too.
    log = QString::fromLocal8Bit(cmake.readAll());
  }
  static void TearDownTestSuite() { delete prefix; }
  // Turns a path relative to the prefix, such as bin/..., into an absolute one inside the
  // temporary folder.
  static QString Installed(const QString& path) { return prefix->filePath(path); }

  static inline QTemporaryDir* prefix = nullptr;
  static inline bool installed = false;
  static inline QString log;
};

TEST_F(Install, PutsTheProgramIntoBin) {
  ASSERT_TRUE(installed) << log.toStdString();
  const QFileInfo program(Installed(QStringLiteral("bin/KESTO_USB_Update_for_WIN8_1")));
  EXPECT_TRUE(program.isFile());
  EXPECT_TRUE(program.isExecutable());
}

#ifdef __linux__
// The installed programs find the libftdi backend module in the install's library folder.
TEST_F(Install, PutsTheLibftdiModuleWhereTheInstalledProgramsLoadIt) {
  ASSERT_TRUE(installed) << log.toStdString();
  const QString module = Installed(QStringLiteral(KESTO_INSTALL_LIBDIR "/kesto-usb-update/kesto-usb-libftdi.so"));
  EXPECT_TRUE(QFileInfo(module).isFile()) << module.toStdString();
  QProcess list;
  list.setProcessChannelMode(QProcess::MergedChannels);
  list.start(Installed(QStringLiteral("bin/kesto-usb")), {QStringLiteral("list")});
  ASSERT_TRUE(list.waitForFinished(60000));
  const QString output = QString::fromLocal8Bit(list.readAll());
  // The installed kesto-usb list must print nothing that names the module file; its exit status is
  // not checked.
  EXPECT_FALSE(output.contains(QStringLiteral("kesto-usb-libftdi.so"))) << output.toStdString();
}
#endif

#ifndef _WIN32
TEST_F(Install, DesktopEntryStartsTheProgramWithItsIcon) {
  ASSERT_TRUE(installed) << log.toStdString();
  QFile entry(Installed(QStringLiteral("share/applications/kesto-usb-update.desktop")));
  ASSERT_TRUE(entry.open(QIODevice::ReadOnly | QIODevice::Text));
  // Splitting on '\n' makes lines.first() the file's first line; a trailing newline only adds an
  // empty last element.
  const QStringList lines = QString::fromUtf8(entry.readAll()).split(QLatin1Char('\n'));
  EXPECT_EQ(lines.first(), QStringLiteral("[Desktop Entry]"));
  // Each key and value must match a whole line exactly, so extra spaces or another value fail.
  for (const char* line : {"Type=Application", "Name=KESTO USB Update", "Exec=KESTO_USB_Update_for_WIN8_1",
                           "Icon=kesto-usb-update", "Categories=Utility;"}) {
    EXPECT_TRUE(lines.contains(QString::fromLatin1(line))) << line;
  }
}

TEST_F(Install, IconsGoIntoTheHicolorThemeInEachSize) {
  ASSERT_TRUE(installed) << log.toStdString();
  // format() and size() come from the file's content, so a missing file, a non-PNG or a PNG of the
  // wrong size fails for that size.
  for (const int size : {16, 24, 32, 48, 256}) {
    const QString path = Installed(QStringLiteral("share/icons/hicolor/%1x%1/apps/kesto-usb-update.png").arg(size));
    QImageReader reader(path);
    EXPECT_EQ(reader.format(), "png") << path.toStdString();
    EXPECT_EQ(reader.size(), QSize(size, size)) << path.toStdString();
  }
}
#endif

}  // namespace
