// Draws the KESTO USB Update icon, a USB trident on a charcoal rounded square with a slate rim,
// at 256, 48, 32, 24 and 16 pixels, and writes each as a PNG plus all five into one .ico
// (256 stored as PNG, the smaller ones as 32-bit DIBs with an AND mask).
#include <QBuffer>
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QtEndian>
#include <cstdio>
#include <vector>

namespace {

const int kSizes[] = {256, 48, 32, 24, 16};

const QColor kCharcoalTop(0x3a, 0x3f, 0x46);
const QColor kCharcoalBottom(0x1f, 0x22, 0x26);
const QColor kSlate(0x6b, 0x86, 0x9e);
const QColor kTrident(0xee, 0xf1, 0xf4);

// The drawing is laid out on a 256-unit square; small sizes get thicker strokes (in units) so
// the trident keeps about 1.5 pixels of width.
QImage DrawIcon(int size) {
  QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  const qreal scale = size / 256.0;
  painter.scale(scale, scale);

  const qreal margin = size <= 24 ? 0 : 8;
  const QRectF square(margin, margin, 256 - 2 * margin, 256 - 2 * margin);
  const qreal radius = size <= 24 ? 40 : 44;
  QLinearGradient charcoal(0, 0, 0, 256);
  charcoal.setColorAt(0, kCharcoalTop);
  charcoal.setColorAt(1, kCharcoalBottom);
  const qreal rim = std::max<qreal>(10, 1.0 / scale);
  painter.setPen(QPen(kSlate, rim));
  painter.setBrush(charcoal);
  painter.drawRoundedRect(square.adjusted(rim / 2, rim / 2, -rim / 2, -rim / 2), radius, radius);

  const qreal stroke = std::max<qreal>(18, 1.6 / scale);
  painter.setPen(QPen(kTrident, stroke, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  painter.setBrush(Qt::NoBrush);
  painter.drawLine(QPointF(128, 196), QPointF(128, 70));                                      // shaft
  painter.drawPolyline(QPolygonF({QPointF(128, 164), QPointF(82, 134), QPointF(82, 108)}));   // left arm
  painter.drawPolyline(QPolygonF({QPointF(128, 144), QPointF(174, 116), QPointF(174, 96)}));  // right arm

  painter.setPen(Qt::NoPen);
  painter.setBrush(kTrident);
  painter.drawPolygon(QPolygonF({QPointF(128, 30), QPointF(101, 78), QPointF(155, 78)}));  // arrow head
  painter.drawEllipse(QPointF(128, 204), 22, 22);                                          // base
  painter.drawEllipse(QPointF(82, 98), 17, 17);                                            // left end
  painter.drawRect(QRectF(159, 68, 30, 30));                                               // right end
  painter.end();
  return image.convertToFormat(QImage::Format_ARGB32);
}

QByteArray PngBytes(const QImage& image) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

void Append16(QByteArray& out, quint16 value) {
  const quint16 le = qToLittleEndian(value);
  out.append(reinterpret_cast<const char*>(&le), 2);
}

void Append32(QByteArray& out, quint32 value) {
  const quint32 le = qToLittleEndian(value);
  out.append(reinterpret_cast<const char*>(&le), 4);
}

// BITMAPINFOHEADER, BGRA rows bottom-up, then the 1-bit AND mask (set where fully transparent).
QByteArray DibBytes(const QImage& image) {
  const int size = image.width();
  const int maskStride = ((size + 31) / 32) * 4;
  QByteArray dib;
  Append32(dib, 40);
  Append32(dib, size);
  Append32(dib, 2 * size);  // colour rows and mask rows together
  Append16(dib, 1);
  Append16(dib, 32);
  Append32(dib, 0);  // BI_RGB
  Append32(dib, size * size * 4 + maskStride * size);
  for (int i = 0; i < 4; ++i) Append32(dib, 0);
  for (int y = size - 1; y >= 0; --y) {
    const QRgb* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
    for (int x = 0; x < size; ++x) Append32(dib, row[x]);  // 0xAARRGGBB, little-endian: B G R A
  }
  for (int y = size - 1; y >= 0; --y) {
    QByteArray maskRow(maskStride, '\0');
    const QRgb* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
    for (int x = 0; x < size; ++x) {
      if (qAlpha(row[x]) == 0) maskRow[x / 8] = static_cast<char>(maskRow[x / 8] | (0x80 >> (x % 8)));
    }
    dib.append(maskRow);
  }
  return dib;
}

QByteArray IcoBytes(const std::vector<QImage>& images) {
  std::vector<QByteArray> payloads;
  for (const QImage& image : images) payloads.push_back(image.width() >= 256 ? PngBytes(image) : DibBytes(image));
  QByteArray ico;
  Append16(ico, 0);  // reserved
  Append16(ico, 1);  // icon
  Append16(ico, static_cast<quint16>(images.size()));
  quint32 offset = 6 + 16 * static_cast<quint32>(images.size());
  for (std::size_t i = 0; i < images.size(); ++i) {
    const int size = images[i].width();
    ico.append(static_cast<char>(size >= 256 ? 0 : size));  // 0 stands for 256
    ico.append(static_cast<char>(size >= 256 ? 0 : size));
    ico.append('\0');  // no colour table
    ico.append('\0');
    Append16(ico, 1);   // planes
    Append16(ico, 32);  // bits per pixel
    Append32(ico, static_cast<quint32>(payloads[i].size()));
    Append32(ico, offset);
    offset += static_cast<quint32>(payloads[i].size());
  }
  for (const QByteArray& payload : payloads) ico.append(payload);
  return ico;
}

bool WriteFile(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) {
    std::fprintf(stderr, "cannot write %s\n", qUtf8Printable(path));
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output directory>\n", argv[0]);
    return 2;
  }
  const QDir out(QString::fromLocal8Bit(argv[1]));
  std::vector<QImage> images;
  for (const int size : kSizes) {
    images.push_back(DrawIcon(size));
    if (!WriteFile(out.filePath(QStringLiteral("kesto-usb-update-%1.png").arg(size)), PngBytes(images.back()))) {
      return 1;
    }
  }
  return WriteFile(out.filePath(QStringLiteral("kesto-usb-update.ico")), IcoBytes(images)) ? 0 : 1;
}
