// The program's icon: the .ico for Windows holds the five images (256 as PNG, the others as
// 32-bit DIBs) showing exactly what the PNGs show, and the window icon offers 16 to 48 pixels,
// again those of the PNGs.
#include <gtest/gtest.h>

#include <QFile>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QtEndian>
#include <string>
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

// An image of the ICO as the file holds it: a DIB's BGRA bytes (rows bottom-up, then the AND
// mask) are straight ARGB, read into QImage::Format_ARGB32 as they are; the PNG inside is decoded.
QByteArray Payload(const QByteArray& ico, const IconEntry& entry) { return ico.mid(entry.offset, entry.bytes); }

QImage ImageOf(const QByteArray& ico, const IconEntry& entry) {
  const QByteArray payload = Payload(ico, entry);
  if (payload.startsWith("\x89PNG")) return QImage::fromData(payload, "PNG");
  if (payload.size() < 40 + 4 * entry.width * entry.width) return QImage();
  QImage image(entry.width, entry.width, QImage::Format_ARGB32);
  for (int y = 0; y < image.height(); ++y) {
    auto* pixels = reinterpret_cast<QRgb*>(image.scanLine(image.height() - 1 - y));
    for (int x = 0; x < image.width(); ++x) pixels[x] = U32(payload, 40 + 4 * (y * image.width() + x));
  }
  return image;
}

// The PNG of one size. An 8-bit RGBA PNG is read as straight ARGB32, its pixels as stored.
QImage Png(int size) { return QImage(IconFile(QStringLiteral("kesto-usb-update-%1.png").arg(size))); }

// The first pixel (row by row) where two straight ARGB32 images differ; empty when they are equal.
std::string FirstDifference(const QImage& ico, const QImage& png, const char* icoName = "the ICO") {
  if (ico.isNull()) return std::string(icoName) + "'s image cannot be read";
  if (ico.format() != QImage::Format_ARGB32 || png.format() != QImage::Format_ARGB32) {
    return "not both straight ARGB32: formats " + std::to_string(ico.format()) + " and " + std::to_string(png.format());
  }
  if (ico.size() != png.size()) return "the sizes differ";
  for (int y = 0; y < png.height(); ++y) {
    for (int x = 0; x < png.width(); ++x) {
      if (ico.pixel(x, y) != png.pixel(x, y)) {
        return QString::asprintf("pixel (%d, %d): 0x%08x in %s, 0x%08x in the PNG", x, y, ico.pixel(x, y), icoName,
                                 png.pixel(x, y))
            .toStdString();
      }
    }
  }
  return "";
}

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
  QByteArray Payload(const IconEntry& entry) const { return ::Payload(ico, entry); }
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

// Each image of the ICO against its PNG, pixel for pixel in straight (not premultiplied) ARGB, as
// both files hold them: a DIB's own bytes, and the PNGs as decoded without conversion. Qt's ICO
// reader is not used: it gives premultiplied pixels, and undoing that rounds differently on
// different CPUs.
TEST_F(IconFileTest, EveryImageShowsWhatItsPngShows) {
  ASSERT_EQ(entries.size(), 5u);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const QImage png = Png(kSizes[i]);
    ASSERT_EQ(png.size(), QSize(kSizes[i], kSizes[i]));
    EXPECT_EQ(FirstDifference(ImageOf(ico, entries[i]), png), "") << "size " << kSizes[i];
  }
}

// The comparison sees one channel step at an opaque pixel, and at a nearly transparent one whose
// premultiplied form the step leaves as it was.
TEST_F(IconFileTest, OneChannelStepInAnImageOfTheIcoIsADifference) {
  struct Case {
    std::size_t image;
    int x, y;
    int channel;  // the byte of the pixel in the DIB: 0 blue, 1 green, 2 red, 3 alpha
    std::string difference;
  };
  const Case cases[] = {
      {1, 24, 24, 2, "pixel (24, 24): 0xffeff1f4 in the ICO, 0xffeef1f4 in the PNG"},
      {4, 3, 8, 0, "pixel (3, 8): 0xff2c3036 in the ICO, 0xff2c3035 in the PNG"},
      {1, 42, 45, 1, "pixel (42, 45): 0x068081aa in the ICO, 0x068080aa in the PNG"},
  };
  ASSERT_EQ(entries.size(), 5u);
  for (const Case& change : cases) {
    const IconEntry& entry = entries[change.image];
    const int row = entry.height - 1 - change.y;  // rows are stored bottom-up
    QByteArray changed = ico;
    changed[entry.offset + 40 + 4 * (row * entry.width + change.x) + change.channel] += 1;
    EXPECT_EQ(FirstDifference(ImageOf(changed, entry), Png(kSizes[change.image])), change.difference);
  }
}

// The build writes the PNGs' pixels into the program; Qt keeps each image as a pixmap of
// premultiplied pixels, so the PNG is compared after the same way there and back.
TEST(ProgramIcon, ShowsThePixelsOfItsPngs) {
  EnsureTestApplication();
  const QIcon icon = ProgramIcon();
  for (const int size : {16, 24, 32, 48}) {
    const QImage shown = icon.pixmap(size, size).toImage().convertToFormat(QImage::Format_ARGB32);
    const QImage png = QPixmap::fromImage(Png(size)).toImage().convertToFormat(QImage::Format_ARGB32);
    EXPECT_EQ(FirstDifference(shown, png, "the window icon"), "") << size;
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
