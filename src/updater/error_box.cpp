#include "updater/error_box.h"

#include <QApplication>
#include <QMessageBox>
#include <QScreen>
#include <QShowEvent>

namespace {

// A message box that places itself in the middle of the screen rather than over its parent.
class CentredMessageBox : public QMessageBox {
 public:
  using QMessageBox::QMessageBox;

 protected:
  void showEvent(QShowEvent* event) override {
    QMessageBox::showEvent(event);  // settles the box's size first
    if (event->spontaneous()) return;
    const QScreen* shownOn = screen() ? screen() : QGuiApplication::primaryScreen();
    if (!shownOn) return;
    QRect frame = frameGeometry();
    frame.moveCenter(shownOn->availableGeometry().center());
    move(frame.topLeft());
  }
};

// The window the box belongs to, so that it stays above it and shares its look.
QWidget* OwnerWindow() {
  if (QWidget* active = QApplication::activeWindow()) return active;
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (widget->isVisible() && widget->isWindow()) return widget;
  }
  return nullptr;
}

void ShowModalBox(QMessageBox::Icon icon, const QString& title, const QString& text) {
  CentredMessageBox box(icon, title, text, QMessageBox::Ok, OwnerWindow());
  box.setTextFormat(Qt::PlainText);  // the text may hold a device's or a file's text: never markup
  box.setDefaultButton(QMessageBox::Ok);
  box.exec();
}

}  // namespace

void ShowErrorBox(const std::u16string& message) {
  ShowModalBox(QMessageBox::Critical, QStringLiteral("Error"), QString::fromStdU16String(message));
}

void ShowInformationBox(const std::string& message) {
  ShowModalBox(QMessageBox::Information, QStringLiteral("Information"), QString::fromStdString(message));
}
