#include "window_fixture.h"

#include <QAbstractButton>
#include <QApplication>
#include <QPushButton>
#include <QTreeWidget>
#include <QtTest/QTest>
#include <cstdlib>
#include <random>

#include "device/d2xx_binding.h"
#include "device/d2xx_unit.h"
#include "updater/device_list.h"
#include "updater/eeprom_backup.h"
#include "updater/error_box.h"

BoxCloser::BoxCloser(const TForm1* form) : form_(form) {
  connect(&timer_, &QTimer::timeout, this, &BoxCloser::CloseActiveBox);
  timer_.start(5);
}

void BoxCloser::CloseActiveBox() {
  auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
  if (!box || !box->isVisible()) return;
  ShownBox shown;
  shown.title = box->windowTitle();
  shown.text = box->text();
  shown.icon = box->icon();
  shown.format = box->textFormat();
  for (QAbstractButton* button : box->buttons()) shown.buttons << button->text().remove(QLatin1Char('&'));
  shown.applicationModal = box->windowModality() == Qt::ApplicationModal;
  shown.parent = box->parentWidget();
  shown.centre = box->frameGeometry().center();
  if (form_) {
    shown.refreshEnabled = form_->Button1->isEnabled();
    shown.updateEnabled = form_->Button2->isEnabled();
    shown.rows = form_->ListView1->topLevelItemCount();
  }
  boxes.push_back(shown);
  if (box->buttons().isEmpty()) {
    box->reject();
  } else {
    box->buttons().front()->click();
  }
}

QStringList BoxCloser::Texts() const {
  QStringList texts;
  for (const ShownBox& box : boxes) texts << box.text;
  return texts;
}

QStringList RowTexts(const TForm1& form) {
  QStringList rows;
  for (int index = 0; index < form.ListView1->topLevelItemCount(); ++index) {
    const QTreeWidgetItem* row = form.ListView1->topLevelItem(index);
    rows << row->text(0) + u'|' + row->text(1) + u'|' + row->text(2);
  }
  return rows;
}

void ShownWindowTest::SetUp() {
  EnsureTestApplication();
  D2XXUnit::ResetDeviceState();
  ForgetShownDevice();
  std::random_device random;
  stateFolder = std::filesystem::temp_directory_path() / ("kesto-window-state-" + std::to_string(random()));
  std::filesystem::create_directories(stateFolder);
  setenv("XDG_STATE_HOME", stateFolder.c_str(), 1);
  backupFolder = BackupFolder();
}

void ShownWindowTest::ShowWindow() {
  D2XXUnit::SetErrorBox(ShowErrorBox);
  form = std::make_unique<TForm1>();
  closer = std::make_unique<BoxCloser>(form.get());
  form->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
}

void ShownWindowTest::TearDown() {
  D2XXUnit::SetErrorBox(nullptr);
  D2XXUnit::UseEntryPoints(UnavailableEntryPoints());
  unsetenv("XDG_STATE_HOME");
  std::error_code ignored;
  std::filesystem::remove_all(stateFolder, ignored);
}

void ExpectErrorBox(const ShownBox& box, const QString& text) {
  EXPECT_EQ(box.text, text);
  EXPECT_EQ(box.title, QStringLiteral("Error"));
  EXPECT_EQ(box.icon, QMessageBox::Critical);
  EXPECT_EQ(box.buttons, QStringList{"OK"});
  EXPECT_TRUE(box.applicationModal);
}
