// Writes the C++ source that holds the window icon's images as pixels (window_icon_pixels.h):
//   kesto_icon_pixels <output .cpp> <PNG>...   (one square PNG per size, smallest first)
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QString>
#include <cstdio>

namespace {

// One array of 0xAARRGGBB values, eight to a line.
QByteArray PixelArray(const QImage& image, const QByteArray& name) {
  QByteArray text = "const std::uint32_t " + name + "[] = {\n";
  for (int y = 0; y < image.height(); ++y) {
    const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
    for (int x = 0; x < image.width(); ++x) {
      const int at = y * image.width() + x;
      text += (at % 8 == 0 ? "    " : " ") + QByteArray("0x") + QByteArray::number(row[x], 16).rightJustified(8, '0') +
              ',' + (at % 8 == 7 ? "\n" : "");
    }
  }
  return text + (image.width() * image.height() % 8 != 0 ? "\n" : "") + "};\n";
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <output .cpp> <PNG>...\n", argv[0]);
    return 2;
  }
  QByteArray arrays, table, sources;
  for (int index = 2; index < argc; ++index) {
    const QString file = QString::fromLocal8Bit(argv[index]);
    const QImage image = QImage(file, "PNG").convertToFormat(QImage::Format_ARGB32);
    if (image.isNull() || image.width() != image.height()) {
      std::fprintf(stderr, "%s: %s is not a square PNG\n", argv[0], argv[index]);
      return 1;
    }
    const QByteArray name = "kPixels" + QByteArray::number(image.width());
    arrays += PixelArray(image, name) + "\n";
    table += "    {" + QByteArray::number(image.width()) + ", " + name + "},\n";
    sources += ' ' + QFileInfo(file).fileName().toUtf8();
  }
  QFile output(QString::fromLocal8Bit(argv[1]));
  if (!output.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
      output.write("// Written by kesto_icon_pixels from" + sources +
                   ".\n#include \"app/icon/window_icon_pixels.h\"\n\n" + "namespace {\n\n" + arrays +
                   "}  // namespace\n\n" + "const WindowIconImage kWindowIconImages[kWindowIconImageCount] = {\n" +
                   table + "};\n") < 0 ||
      !output.flush()) {
    std::fprintf(stderr, "%s: %s could not be written\n", argv[0], argv[1]);
    return 1;
  }
  return 0;
}
