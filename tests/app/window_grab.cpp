// Saves what an X11 window shows as a PNG: kesto_window_grab <window id> <file.png>.
// Used by scripts/screenshot.sh to picture the running program under Xvfb.
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <cstdio>

int main(int argc, char* argv[]) {
  QGuiApplication app(argc, argv);
  const QStringList arguments = QGuiApplication::arguments();
  bool isNumber = false;
  const WId window = arguments.size() == 3 ? arguments[1].toULongLong(&isNumber, 0) : 0;
  if (!isNumber) {
    std::fprintf(stderr, "usage: kesto_window_grab <window id> <file.png>\n");
    return 2;
  }
  const QPixmap picture = QGuiApplication::primaryScreen()->grabWindow(window);
  if (picture.isNull() || !picture.save(arguments[2], "PNG")) {
    std::fprintf(stderr, "kesto_window_grab: cannot grab window %s into %s\n", argv[1], argv[2]);
    return 1;
  }
  return 0;
}
