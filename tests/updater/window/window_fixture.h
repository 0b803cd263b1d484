// What the window tests share: one offscreen application, a window under test and a closer that
// answers every modal box the window shows, noting what it showed.
#pragma once

#include <gtest/gtest.h>

#include <QMessageBox>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <filesystem>
#include <memory>
#include <vector>

#include "support/test_application.h"
#include "updater/main_.h"

struct ShownBox {
  QString title;
  QString text;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  Qt::TextFormat format = Qt::AutoText;
  QStringList buttons;
  bool applicationModal = false;
  QWidget* parent = nullptr;
  QPoint centre;
  bool refreshEnabled = false;  // the window's buttons while the box was up
  bool updateEnabled = false;
  int rows = -1;  // rows in the window's list while the box was up
};

// Closes each modal message box as soon as it is up by clicking its first button.
class BoxCloser : public QObject {
 public:
  explicit BoxCloser(const TForm1* form);
  std::vector<ShownBox> boxes;
  QStringList Texts() const;

 private:
  void CloseActiveBox();
  const TForm1* form_;
  QTimer timer_;
};

// The box is the program's error box (modal, error icon, "Error", one OK) showing this text.
void ExpectErrorBox(const ShownBox& box, const QString& text);

// The texts of the window's rows, each row's three columns joined by '|'.
QStringList RowTexts(const TForm1& form);

// A test of the shown window: the test installs its backend first, then calls ShowWindow(); the
// real error box answers failures and every box is closed and noted by `closer`.
class ShownWindowTest : public ::testing::Test {
 protected:
  // Creates the application, puts the device state back to its start values and points the
  // backups of the EEPROM at a fresh folder of this test (backupFolder).
  void SetUp() override;
  // Installs the real error box and shows a fresh window.
  void ShowWindow();
  // Removes the error box and the backend again.
  void TearDown() override;

  std::unique_ptr<TForm1> form;
  std::unique_ptr<BoxCloser> closer;
  std::filesystem::path stateFolder;   // XDG_STATE_HOME while the test runs
  std::filesystem::path backupFolder;  // where Update writes its backups
};
