// The window as it opens: geometry, captions, columns, tab order, window kind, and that nothing
// is asked of the device before Refresh.
#include <gtest/gtest.h>

#include <QFontDatabase>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTreeWidget>

#include "device/d2xx_binding.h"
#include "device/d2xx_unit.h"
#include "support/scripted_library.h"
#include "window_fixture.h"

namespace {

class WindowLayout : public ::testing::Test {
 protected:
  void SetUp() override {
    EnsureTestApplication();
    D2XXUnit::ResetDeviceState();
    script.Install();
    form = std::make_unique<TForm1>();
    form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
  }
  void TearDown() override { D2XXUnit::UseEntryPoints(UnavailableEntryPoints()); }

  ScriptedLibrary script;
  std::unique_ptr<TForm1> form;
};

TEST_F(WindowLayout, ControlsSitWhereTheyBelongWithTheirCaptions) {
  struct Control {
    const char* name;
    QWidget* widget;
    QRect geometry;
  };
  const Control controls[] = {
      {"Label1", form->Label1, QRect(8, 13, 61, 13)},
      {"ListView1", form->ListView1, QRect(8, 32, 393, 79)},
      {"Button1", form->Button1, QRect(414, 55, 75, 25)},
      {"Button2", form->Button2, QRect(415, 86, 75, 25)},
  };
  for (const Control& control : controls) {
    EXPECT_EQ(control.widget->geometry(), control.geometry) << control.name;
    EXPECT_EQ(control.widget->parentWidget(), form.get()) << control.name;
  }
  EXPECT_EQ(form->windowTitle(), QStringLiteral("Update KESTO USB configuration"));
  EXPECT_EQ(form->Label1->text(), QString::fromUtf8("KESTO\x60s list"));
  EXPECT_TRUE(form->Label1->text().contains(QChar(0x0060)));
  EXPECT_EQ(form->Button1->text(), QStringLiteral("Refresh"));
  EXPECT_EQ(form->Button2->text(), QStringLiteral("Update"));
}

TEST_F(WindowLayout, ClientAreaHasAFixedSizeAndOnlyACloseBox) {
  EXPECT_EQ(form->size(), QSize(498, 119));
  EXPECT_EQ(form->minimumSize(), QSize(498, 119));
  EXPECT_EQ(form->maximumSize(), QSize(498, 119));
  const Qt::WindowFlags expected =
      Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint;
  // Qt adds the system menu hint to any window with a close box.
  EXPECT_EQ(form->windowFlags() & ~Qt::WindowSystemMenuHint, expected);
  EXPECT_FALSE(form->windowFlags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));
  EXPECT_TRUE(form->isWindow());
}

TEST_F(WindowLayout, OpensInTheMiddleOfTheScreen) {
  const QPoint screenCentre = form->screen()->availableGeometry().center();
  const QPoint windowCentre = form->frameGeometry().center();
  EXPECT_LE((windowCentre - screenCentre).manhattanLength(), 2) << windowCentre.x() << "," << windowCentre.y();
}

TEST_F(WindowLayout, UsesTahomaOrASansSerifStandInAtEightPoints) {
  const QFont font = form->font();
  EXPECT_EQ(font.pointSize(), 8);
  if (QFontDatabase::hasFamily(QStringLiteral("Tahoma"))) {
    EXPECT_EQ(font.family(), QStringLiteral("Tahoma"));
  } else {
    EXPECT_EQ(font.styleHint(), QFont::SansSerif);
    EXPECT_NE(font.family(), QStringLiteral("Tahoma"));
  }
  EXPECT_EQ(form->Button1->font().pointSize(), 8);
  EXPECT_EQ(form->backgroundRole(), QPalette::Button);
  EXPECT_TRUE(form->autoFillBackground());
}

TEST_F(WindowLayout, CaptionsFitTheirControlsInANarrowFont) {
  if (!QFontDatabase::hasFamily(QStringLiteral("Tahoma")) &&
      !QFontDatabase::hasFamily(QStringLiteral("DejaVu Sans Condensed"))) {
    GTEST_SKIP() << "neither Tahoma nor DejaVu Sans Condensed is installed";
  }
  for (QWidget* control : std::initializer_list<QWidget*>{form->Label1, form->Button1, form->Button2}) {
    const QString caption = control == form->Label1 ? form->Label1->text() : static_cast<QPushButton*>(control)->text();
    EXPECT_LE(control->fontMetrics().horizontalAdvance(caption), control->width()) << caption.toStdString();
    EXPECT_LE(control->fontMetrics().height(), control->height()) << caption.toStdString();
  }
}

TEST_F(WindowLayout, ListIsAReportWithThreeColumnsAndOneEmptyRow) {
  const QTreeWidget& list = *form->ListView1;
  struct Column {
    QString title;
    int width;
  };
  const Column columns[] = {{"Device", 150}, {"Manufacturer", 120}, {"Status", 100}};
  ASSERT_EQ(list.columnCount(), 3);
  for (int index = 0; index < 3; ++index) {
    EXPECT_EQ(list.headerItem()->text(index), columns[index].title) << index;
    EXPECT_EQ(list.columnWidth(index), columns[index].width) << index;
  }
  EXPECT_FALSE(list.rootIsDecorated());
  EXPECT_FALSE(list.isSortingEnabled());
  EXPECT_FALSE(list.wordWrap());
  EXPECT_NE(list.textElideMode(), Qt::ElideNone);

  ASSERT_EQ(list.topLevelItemCount(), 1);
  const QTreeWidgetItem* row = list.topLevelItem(0);
  EXPECT_TRUE(row->text(0).isEmpty());
  EXPECT_LE(row->columnCount(), 1);
  EXPECT_EQ(row->childCount(), 0);
}

TEST_F(WindowLayout, TabGoesRefreshUpdateList) {
  const QList<QWidget*> stops = {form->Button1, form->Button2, form->ListView1};
  QList<QWidget*> chain;
  QWidget* widget = form->Button1;
  do {
    if (stops.contains(widget)) chain << widget;
    widget = widget->nextInFocusChain();
  } while (widget != form->Button1 && chain.size() < 10);
  EXPECT_EQ(chain, stops);
  EXPECT_EQ(form->Label1->focusPolicy(), Qt::NoFocus);
}

TEST_F(WindowLayout, OpensWithUpdateDisabledAndAsksNothingOfTheDevice) {
  QTest::qWait(100);
  EXPECT_TRUE(form->Button1->isEnabled());
  EXPECT_FALSE(form->Button2->isEnabled());
  EXPECT_TRUE(script.calls.empty());
  QTest::mouseClick(form->Button2, Qt::LeftButton);
  EXPECT_TRUE(script.calls.empty());
}

TEST_F(WindowLayout, EnterPressesNoButtonAndEscapeDoesNotClose) {
  for (QPushButton* button : {form->Button1, form->Button2}) {
    EXPECT_FALSE(button->autoDefault()) << button->text().toStdString();
    EXPECT_FALSE(button->isDefault()) << button->text().toStdString();
  }
  form->Button2->setEnabled(true);
  form->activateWindow();
  form->ListView1->setFocus();
  for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape}) {
    QTest::keyClick(form->ListView1, key);
    QTest::keyClick(form.get(), key);
  }
  EXPECT_TRUE(script.calls.empty());
  EXPECT_TRUE(form->isVisible());
}

}  // namespace
