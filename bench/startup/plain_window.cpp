// The program's window content in plain Qt Widgets: the label, a list with three columns and
// one row, two buttons, Tahoma 8 pt, at the program's places, in Qt's default style, with no
// theme and no device library. What bench/startup.sh holds the program's start-up against.
#include <QApplication>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>
#include <QWidget>

#include "app/first_frame_report.h"

int main(int argc, char* argv[]) {
  QApplication app(argc, argv);
  QWidget window;
  window.setWindowTitle(QStringLiteral("Plain window"));
  window.setFixedSize(498, 119);
  window.setFont(QFont(QStringLiteral("Tahoma"), 8));
  auto* refresh = new QPushButton(QStringLiteral("Refresh"), &window);
  refresh->setGeometry(414, 55, 75, 25);
  auto* update = new QPushButton(QStringLiteral("Update"), &window);
  update->setGeometry(415, 86, 75, 25);
  update->setEnabled(false);
  auto* label = new QLabel(QStringLiteral("KESTO`s list"), &window);
  label->setGeometry(8, 13, 61, 13);
  auto* list = new QTreeWidget(&window);
  list->setGeometry(8, 32, 393, 79);
  list->setRootIsDecorated(false);
  list->setHeaderLabels({QStringLiteral("Device"), QStringLiteral("Manufacturer"), QStringLiteral("Status")});
  list->header()->setStretchLastSection(false);
  new QTreeWidgetItem(list, QStringList{QString()});
  FirstFrameReport::InstallWhenAsked(window);
  window.show();
  return QApplication::exec();
}
