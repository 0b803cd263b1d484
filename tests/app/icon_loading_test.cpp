// The window icon is read at every start, before the first frame: as PNG, without loading an
// image format plugin (and the image libraries behind it) to ask whether the file is its format.
#include <gtest/gtest.h>

#include <QIcon>
#include <fstream>
#include <iterator>
#include <string>

#include "app/startup.h"
#include "app_fixture.h"

namespace {

// How many image format plugins the process has mapped (Linux: /proc/self/maps).
std::size_t MappedImageFormatPlugins() {
  std::ifstream maps("/proc/self/maps");
  const std::string text((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
  std::size_t count = 0;
  for (std::size_t at = text.find("/imageformats/"); at != std::string::npos;
       at = text.find("/imageformats/", at + 1)) {
    ++count;
  }
  return count;
}

TEST(ProgramIcon, LoadsNoImageFormatPlugin) {
#ifndef __linux__
  GTEST_SKIP() << "reads /proc/self/maps";
#endif
  EnsureTestApplication();
  const std::size_t before = MappedImageFormatPlugins();
  const QIcon icon = ProgramIcon();
  EXPECT_EQ(icon.pixmap(48, 48).size(), QSize(48, 48));
  EXPECT_EQ(MappedImageFormatPlugins(), before);
}

}  // namespace
