#include "updater/main_.h"

#include <QFontDatabase>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>
#include <QTreeWidget>
#include <array>

#include "ui_main_.h"
#include "updater/error_box.h"

namespace {

constexpr std::array<int, 3> kColumnWidths{150, 120, 100};
constexpr int kFontPointSize = 8;

// Tahoma where it is installed, otherwise a sans-serif of about its width: the controls have fixed
// sizes that fit Tahoma's captions, and the wider stand-ins come last.
QFont FormFont() {
  // The installed families, looked up in the list the first frame needs anyway: hasFamily() would
  // ask fontconfig for the aliases of each name first.
  const QStringList installed = QFontDatabase::families();
  for (const char* family : {"Tahoma", "DejaVu Sans Condensed", "Liberation Sans", "DejaVu Sans", "Verdana"}) {
    if (installed.contains(QString::fromLatin1(family), Qt::CaseInsensitive)) {
      QFont font(QString::fromLatin1(family), kFontPointSize);
      font.setStyleHint(QFont::SansSerif);
      return font;
    }
  }
  QFont font;
  font.setStyleHint(QFont::SansSerif);
  font.setPointSize(kFontPointSize);
  return font;
}

QString Shown(const std::u16string& text) { return QString::fromStdU16String(text); }

}  // namespace

TForm1::TForm1(QWidget* parent) : QWidget(parent), ui_(std::make_unique<Ui::TForm1>()) {
  // The font comes first: the controls take it as they are made, and the list's header measures
  // it at once; a font set afterwards would have a second one loaded before the first frame.
  setFont(FormFont());
  ui_->setupUi(this);
  Button1 = ui_->Button1;
  Button2 = ui_->Button2;
  Label1 = ui_->Label1;
  ListView1 = ui_->ListView1;

  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
  setFixedSize(size());
  setBackgroundRole(QPalette::Button);
  setAutoFillBackground(true);
  for (int column = 0; column < static_cast<int>(kColumnWidths.size()); ++column) {
    ListView1->setColumnWidth(column, kColumnWidths[column]);
  }

  connect(Button1, &QPushButton::clicked, this, &TForm1::Button1Click);
  connect(Button2, &QPushButton::clicked, this, &TForm1::Button2Click);
}

TForm1::~TForm1() = default;

void TForm1::Button1Click() { RefreshDeviceList(*this); }

void TForm1::Button2Click() { UpdateListedDevice(*this); }

void TForm1::SetRefreshEnabled(bool enabled) { Button1->setEnabled(enabled); }

void TForm1::SetUpdateEnabled(bool enabled) { Button2->setEnabled(enabled); }

void TForm1::ClearRows() { ListView1->clear(); }

void TForm1::AddRow(const std::u16string& caption) {
  auto* row = new QTreeWidgetItem(ListView1);
  row->setText(0, Shown(caption));
  subItems_ = 0;
}

void TForm1::AddSubItem(const std::u16string& text) {
  QTreeWidgetItem* row = ListView1->topLevelItem(ListView1->topLevelItemCount() - 1);
  if (!row || subItems_ + 1 >= ListView1->columnCount()) return;
  row->setText(++subItems_, Shown(text));
}

void TForm1::ShowAdvice(const std::string& advice) { ShowInformationBox(advice); }

void TForm1::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (centred_) return;
  centred_ = true;
  CentreOnScreen();
}

void TForm1::CentreOnScreen() {
  const QScreen* shownOn = screen() ? screen() : QGuiApplication::primaryScreen();
  if (!shownOn) return;
  QRect frame = frameGeometry();
  frame.moveCenter(shownOn->availableGeometry().center());
  move(frame.topLeft());
}
