// The program's icon: the .ico for Windows holds the five images (256 as PNG, the others as
// 32-bit DIBs) showing exactly what the PNGs show, and the window icon offers 16 to 48 pixels.
#include <gtest/gtest.h>

#include <QFile>
#include <QIcon>
#include <QImage>
#include <QImageReader>
#include <QtEndian>
#include <vector>

#include "app/startup.h"
#include "app_fixture.h"

namespace {

const int kSizes[] = {256, 48, 32, 24, 16};

QString IconFile(const QString& name) { return QStringLiteral(KESTO_ICON_DIR "/") + name; }

struct IconEntry {
  int width, height, colourCount, planes, bitCount;
  quint32 bytes, offset;
};

quint16 U16(const QByteArray& data, qsizetype at) { return qFromLittleEndian<quint16>(data.constData() + at); }
quint32 U32(const QByteArray& data, qsizetype at) { return qFromLittleEndian<quint32>(data.constData() + at); }

class IconFileTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { EnsureTestApplication(); }
  void SetUp() override {
    QFile file(IconFile(QStringLiteral("kesto-usb-update.ico")));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    ico = file.readAll();
    ASSERT_GE(ico.size(), 6);
    for (int i = 0; i < U16(ico, 4) && 6 + 16 * (i + 1) <= ico.size(); ++i) {
      const qsizetype at = 6 + 16 * i;
      entries.push_back({static_cast<quint8>(ico[at]) ? static_cast<quint8>(ico[at]) : 256,
                         static_cast<quint8>(ico[at + 1]) ? static_cast<quint8>(ico[at + 1]) : 256,
                         static_cast<quint8>(ico[at + 2]), U16(ico, at + 4), U16(ico, at + 6), U32(ico, at + 8),
                         U32(ico, at + 12)});
    }
  }
  QByteArray Payload(const IconEntry& entry) const { return ico.mid(entry.offset, entry.bytes); }
  QByteArray ico;
  std::vector<IconEntry> entries;
};

TEST_F(IconFileTest, DirectoryListsFiveThirtyTwoBitImagesInsideTheFile) {
  EXPECT_EQ(U16(ico, 0), 0);
  EXPECT_EQ(U16(ico, 2), 1);  // icon, not cursor
  ASSERT_EQ(entries.size(), 5u);
  quint32 end = 6 + 16 * 5;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const IconEntry& entry = entries[i];
    EXPECT_EQ(entry.width, kSizes[i]);
    EXPECT_EQ(entry.height, kSizes[i]);
    EXPECT_EQ(entry.colourCount, 0);
    EXPECT_EQ(entry.planes, 1);
    EXPECT_EQ(entry.bitCount, 32);
    EXPECT_EQ(entry.offset, end) << "images follow each other without gaps or overlaps";
    end = entry.offset + entry.bytes;
  }
  EXPECT_EQ(end, static_cast<quint32>(ico.size()));
}

TEST_F(IconFileTest, LargestImageIsPngAndTheOthersThirtyTwoBitDibsWithMask) {
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_TRUE(Payload(entries[0]).startsWith("\x89PNG\r\n\x1a\n"));
  for (std::size_t i = 1; i < entries.size(); ++i) {
    const QByteArray dib = Payload(entries[i]);
    const int size = kSizes[i];
    const int maskBytes = ((size + 31) / 32) * 4 * size;
    ASSERT_EQ(dib.size(), 40 + size * size * 4 + maskBytes) << size;
    EXPECT_EQ(U32(dib, 0), 40u);
    EXPECT_EQ(static_cast<int>(U32(dib, 4)), size);
    EXPECT_EQ(static_cast<int>(U32(dib, 8)), 2 * size);
    EXPECT_EQ(U16(dib, 14), 32);
    EXPECT_EQ(U32(dib, 16), 0u);  // uncompressed
  }
}

TEST_F(IconFileTest, EveryImageShowsWhatItsPngShows) {
  QImageReader reader(IconFile(QStringLiteral("kesto-usb-update.ico")), "ico");
  ASSERT_EQ(reader.imageCount(), 5);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(reader.jumpToImage(i));
    const QImage fromIco = reader.read().convertToFormat(QImage::Format_ARGB32);
    const QImage png = QImage(IconFile(QStringLiteral("kesto-usb-update-%1.png").arg(kSizes[i])))
                           .convertToFormat(QImage::Format_ARGB32);
    ASSERT_EQ(png.size(), QSize(kSizes[i], kSizes[i]));
    EXPECT_TRUE(png.hasAlphaChannel());
    EXPECT_EQ(fromIco, png) << "size " << kSizes[i];
  }
}

TEST(ProgramIcon, OffersTheTitleBarAndTaskBarSizes) {
  EnsureTestApplication();
  const QIcon icon = ProgramIcon();
  EXPECT_EQ(icon.availableSizes().size(), 4);
  for (const int size : {16, 24, 32, 48}) {
    EXPECT_TRUE(icon.availableSizes().contains(QSize(size, size))) << size;
    EXPECT_EQ(icon.pixmap(size, size).size(), QSize(size, size)) << size;
  }
}

}  // namespace
