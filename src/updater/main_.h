// The program's window: the first attached KESTO device in a one-row list, Refresh to look for
// it and Update to rewrite its USB identity.
#pragma once

#include <QWidget>
#include <memory>

class QLabel;
class QPushButton;
class QShowEvent;
class QTreeWidget;

namespace Ui {
class TForm1;
}

class TForm1 : public QWidget {
  Q_OBJECT

 public:
  explicit TForm1(QWidget* parent = nullptr);
  ~TForm1() override;

  QPushButton* Button1 = nullptr;  // Refresh
  QPushButton* Button2 = nullptr;  // Update
  QLabel* Label1 = nullptr;
  QTreeWidget* ListView1 = nullptr;

 public slots:
  void Button1Click();
  void Button2Click();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void ListFirstDevice();
  void UpdateFirstDevice();
  static void ProgramModelIdentity();
  static void ShowDeviceAdvice();
  void CentreOnScreen();

  std::unique_ptr<Ui::TForm1> ui_;
  bool centred_ = false;
};
