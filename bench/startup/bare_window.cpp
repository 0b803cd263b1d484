// An empty Qt Widgets window of the program's size: the floor for bench/startup.sh.
#include <QApplication>
#include <QWidget>

#include "app/first_frame_report.h"

int main(int argc, char* argv[]) {
  QApplication app(argc, argv);
  QWidget window;
  window.setWindowTitle(QStringLiteral("Bare window"));
  window.setFixedSize(498, 119);
  FirstFrameReport::InstallWhenAsked(window);
  window.show();
  return QApplication::exec();
}
