// Shared pieces of the start-up tests: one offscreen QApplication for the process, running the
// built program, and closing the modal boxes a test opens.
#pragma once

#include <QMessageBox>
#include <QObject>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <vector>

#include "support/test_application.h"

// The environment for running the built program without a display.
QProcessEnvironment OffscreenEnvironment();

struct ProgramRun {
  bool finished = false;
  int exitCode = -1;
  QString out;
  QString err;
};

// Runs the built program with arguments until it ends (or 60 s pass) and collects its output.
ProgramRun RunProgram(const QStringList& arguments);

// Closes every modal message box as it appears and keeps what it showed.
class BoxCloser : public QObject {
 public:
  struct ShownBox {
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QString title;
    QString text;
    QWidget* parent = nullptr;
    QColor windowColour;
    Qt::TextFormat format = Qt::AutoText;
  };

  BoxCloser();
  std::vector<ShownBox> boxes;

 private:
  void CloseActiveBox();
  QTimer timer_;
};
