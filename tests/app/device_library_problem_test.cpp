// Start-up without a usable device library: the program keeps running, says once which library
// is missing, why and how to get it, and every device operation fails with FT_OTHER_ERROR.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QWidget>
#include <string>
#include <vector>

#include "app/startup.h"
#include "app/theme.h"
#include "app_fixture.h"
#include "device/d2xx_unit.h"
#include "device/device_backend.h"

namespace {

constexpr char kMissingLibrary[] = "/nonexistent/libftd2xx-missing.so";

class DeviceLibraryProblem : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    EnsureTestApplication();
    ApplyCharcoalDarkSlateTheme(*qApp);
  }
  void TearDown() override {
    D2XXUnit::SetErrorBox(nullptr);
    D2XXUnit::UseEntryPoints(UnavailableEntryPoints());
    D2XXUnit::ResetDeviceState();
  }
};

TEST_F(DeviceLibraryProblem, ProgramKeepsRunningAndSaysWhyOnce) {
  QProcess program;
  program.setProcessEnvironment(OffscreenEnvironment());
  program.start(QStringLiteral(KESTO_PROGRAM_FILE),
                {QStringLiteral("--library"), QString::fromLatin1(kMissingLibrary)});
  program.setReadChannel(QProcess::StandardError);
  ASSERT_TRUE(program.waitForStarted());
  QString err;
  while (!err.contains(QStringLiteral("could not be loaded")) && program.waitForReadyRead(30000)) {
    err += QString::fromLocal8Bit(program.readAllStandardError());
  }
  EXPECT_FALSE(program.waitForFinished(1000)) << "the program ended: " << err.toStdString();
  program.kill();
  program.waitForFinished();
  err += QString::fromLocal8Bit(program.readAllStandardError());

  EXPECT_TRUE(err.contains(QString::fromLatin1(kMissingLibrary))) << err.toStdString();
  EXPECT_EQ(err.count(QStringLiteral("could not be loaded")), 1) << err.toStdString();
}

TEST_F(DeviceLibraryProblem, WarningBoxOverTheWindowNamesLibraryReasonAndRemedy) {
  const D2xxBinding binding = BindD2xxLibrary(kMissingLibrary);
  ASSERT_FALSE(binding.loaded());
  QWidget window;
  window.show();
  BoxCloser closer;
  ShowDeviceLibraryProblem(&window, binding);

  ASSERT_EQ(closer.boxes.size(), 1u);
  const BoxCloser::ShownBox& box = closer.boxes.front();
  EXPECT_EQ(box.icon, QMessageBox::Warning);
  EXPECT_EQ(box.parent, &window);
  EXPECT_EQ(box.format, Qt::PlainText) << "the library's file name and reason are text, never markup";
  EXPECT_EQ(box.windowColour, CharcoalDarkSlatePalette().color(QPalette::Active, QPalette::Window));
  EXPECT_TRUE(box.text.contains(QString::fromLatin1(kMissingLibrary))) << box.text.toStdString();
  EXPECT_TRUE(box.text.contains(QString::fromStdString(binding.problem))) << box.text.toStdString();
  EXPECT_TRUE(box.text.contains(QStringLiteral("D2XX"))) << box.text.toStdString();
#ifndef _WIN32
  EXPECT_TRUE(box.text.contains(QStringLiteral("--library"))) << box.text.toStdString();
#endif
}

TEST_F(DeviceLibraryProblem, TextCarriesTheBindingsOwnReason) {
  for (const char* file : {kMissingLibrary, KESTO_PARTIAL_LIBRARY_FILE}) {
    const D2xxBinding binding = BindD2xxLibrary(file);
    ASSERT_FALSE(binding.loaded()) << file;
    const QString text = DeviceLibraryProblemText(binding);
    EXPECT_TRUE(text.contains(QString::fromStdString(binding.problem))) << text.toStdString();
    EXPECT_TRUE(text.contains(QString::fromLatin1(file))) << text.toStdString();
  }
}

TEST_F(DeviceLibraryProblem, EveryOperationThenFailsThroughTheErrorBox) {
  const D2xxBinding binding = UseDeviceBackend(LibraryFileForBinding(QString::fromLatin1(kMissingLibrary)));
  ASSERT_FALSE(binding.loaded());
  std::vector<std::u16string> boxes;
  D2XXUnit::SetErrorBox([&boxes](const std::u16string& message) { boxes.push_back(message); });

  EXPECT_EQ(D2XXUnit::GetFTDeviceCount(), FT_OTHER_ERROR);
  EXPECT_EQ(D2XXUnit::Open_USB_Device(), FT_OTHER_ERROR);
  EXPECT_EQ(D2XXUnit::USB_FT_EE_Read(), FT_OTHER_ERROR);
  EXPECT_EQ(boxes.size(), 3u);
}

TEST(LibraryFileForBinding, MakesAnExistingFileAbsoluteAndLeavesOtherNames) {
  EnsureTestApplication();
  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  QFile here(folder.filePath(QStringLiteral("libhere.so")));
  ASSERT_TRUE(here.open(QIODevice::WriteOnly));
  here.close();
  const QString previous = QDir::currentPath();
  ASSERT_TRUE(QDir::setCurrent(folder.path()));

  const std::string relative = LibraryFileForBinding(QStringLiteral("libhere.so"));
  const std::string bareName = LibraryFileForBinding(QStringLiteral("libftd2xx.so"));
  const std::string vendor = LibraryFileForBinding(QString());
  QDir::setCurrent(previous);

  EXPECT_EQ(relative, QFile::encodeName(QDir::toNativeSeparators(here.fileName())).toStdString());
  EXPECT_EQ(bareName, "libftd2xx.so");  // looked up on the library path by the system
  EXPECT_EQ(vendor, "");
}

}  // namespace
