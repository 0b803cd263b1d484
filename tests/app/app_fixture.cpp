#include "app_fixture.h"

#include <QApplication>
#include <QProcess>

QProcessEnvironment OffscreenEnvironment() {
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
  environment.remove(QStringLiteral("KESTO_FTD2XX_EMULATION"));
  return environment;
}

ProgramRun RunProgram(const QStringList& arguments) {
  QProcess program;
  program.setProcessEnvironment(OffscreenEnvironment());
  program.start(QStringLiteral(KESTO_PROGRAM_FILE), arguments);
  ProgramRun run;
  run.finished = program.waitForFinished(60000);
  if (!run.finished) {
    program.kill();
    program.waitForFinished();
  }
  run.exitCode = program.exitStatus() == QProcess::NormalExit ? program.exitCode() : -1;
  run.out = QString::fromLocal8Bit(program.readAllStandardOutput());
  run.err = QString::fromLocal8Bit(program.readAllStandardError());
  return run;
}

BoxCloser::BoxCloser() {
  connect(&timer_, &QTimer::timeout, this, &BoxCloser::CloseActiveBox);
  timer_.start(5);
}

void BoxCloser::CloseActiveBox() {
  auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
  if (!box || !box->isVisible()) return;
  boxes.push_back({box->icon(), box->windowTitle(), box->text(), box->parentWidget(),
                   box->palette().color(QPalette::Active, QPalette::Window), box->textFormat()});
  box->done(QMessageBox::Ok);
}
