#include "window_fixture.h"

#include <QAbstractButton>
#include <QApplication>
#include <QPushButton>
#include <QTreeWidget>
#include <QtTest/QTest>

#include "device/d2xx_binding.h"
#include "device/d2xx_unit.h"
#include "updater/error_box.h"

// Fontconfig keeps a cache for the life of the process that the leak checker reports at exit.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

void EnsureTestApplication() {
  static int argc = 1;
  static char name[] = "window_test";
  static char* argv[] = {name, nullptr};
  if (QApplication::instance()) return;
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  static QApplication* application = new QApplication(argc, argv);
  (void)application;
}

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
}
