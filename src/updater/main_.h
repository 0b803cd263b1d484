// The program's window: the first attached KESTO device in a one-row list, Refresh to look for
// it and Update to rewrite its USB identity.
#pragma once

#include <QWidget>
#include <memory>

#include "updater/device_list.h"

class QLabel;
class QPushButton;
class QShowEvent;
class QTreeWidget;

namespace Ui {
class TForm1;
}

class TForm1 : public QWidget, private DeviceListView {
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
  void SetRefreshEnabled(bool enabled) override;
  void SetUpdateEnabled(bool enabled) override;
  void ClearRows() override;
  void AddRow(const std::u16string& caption) override;
  void AddSubItem(const std::u16string& text) override;
  void ShowAdvice(const std::string& advice) override;
  void CentreOnScreen();

  std::unique_ptr<Ui::TForm1> ui_;
  bool centred_ = false;
  int subItems_ = 0;  // sub-items of the last row so far
};
