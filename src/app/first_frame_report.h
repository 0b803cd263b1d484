// Start-up measurement: when KESTO_REPORT_FIRST_FRAME is set, the window prints
// "first-frame <nanoseconds since the epoch>" on stdout once its first paint has been flushed.
// The window's widgets paint in the same pass as the window itself, before that flush. Used by
// bench/startup.sh for the program and the comparison windows alike.
#pragma once

#include <QEvent>
#include <QObject>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <cstdio>

class FirstFrameReport : public QObject {
 public:
  static void InstallWhenAsked(QWidget& window) {
    if (qEnvironmentVariableIsSet("KESTO_REPORT_FIRST_FRAME")) window.installEventFilter(new FirstFrameReport(&window));
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint) {
      watched->removeEventFilter(this);
      // Printed from the event loop, after the paint that is under way has reached the screen.
      QTimer::singleShot(0, this, [this] {
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        std::printf("first-frame %lld\n",
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
        std::fflush(stdout);
        deleteLater();
      });
    }
    return false;
  }

 private:
  explicit FirstFrameReport(QObject* parent) : QObject(parent) {}
};
