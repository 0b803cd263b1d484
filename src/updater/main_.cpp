#include "updater/main_.h"

#include <QFontDatabase>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>
#include <QTreeWidget>
#include <array>
#include <string>

#include "device/d2xx_unit.h"
#include "device/device_backend.h"
#include "ui_main_.h"
#include "updater/device_text.h"
#include "updater/error_box.h"
#include "updater/model_rule.h"

namespace {

constexpr std::array<int, 3> kColumnWidths{150, 120, 100};
constexpr int kFontPointSize = 8;

// Tahoma where it is installed, otherwise a sans-serif of about its width: the controls have fixed
// sizes that fit Tahoma's captions, and the wider stand-ins come last.
QFont FormFont() {
  for (const char* family : {"Tahoma", "DejaVu Sans Condensed", "Liberation Sans", "DejaVu Sans", "Verdana"}) {
    if (QFontDatabase::hasFamily(QString::fromLatin1(family))) {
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
  ui_->setupUi(this);
  Button1 = ui_->Button1;
  Button2 = ui_->Button2;
  Label1 = ui_->Label1;
  ListView1 = ui_->ListView1;

  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
  setFixedSize(size());
  setFont(FormFont());
  setBackgroundRole(QPalette::Button);
  setAutoFillBackground(true);
  for (int column = 0; column < static_cast<int>(kColumnWidths.size()); ++column) {
    ListView1->setColumnWidth(column, kColumnWidths[column]);
  }

  connect(Button1, &QPushButton::clicked, this, &TForm1::Button1Click);
  connect(Button2, &QPushButton::clicked, this, &TForm1::Button2Click);
}

TForm1::~TForm1() = default;

void TForm1::Button1Click() {
  ListFirstDevice();
  ShowDeviceAdvice();
}

void TForm1::Button2Click() {
  UpdateFirstDevice();
  ShowDeviceAdvice();
}

// Failing calls have shown their own boxes; listing carries on with whatever the calls left.
void TForm1::ListFirstDevice() {
  using namespace D2XXUnit;
  Button2->setEnabled(false);
  ListView1->clear();
  GetFTDeviceCount();
  GetFTDeviceCount();  // asked twice: the second answer is the one used
  if (FT_Device_Count == 0) return;

  Open_USB_Device();
  USB_FT_EE_Read();
  Close_USB_Device();

  GetFTDeviceDescription(0);
  auto* row = new QTreeWidgetItem(ListView1);
  row->setText(0, Shown(Str_D7_to_XE7(FT_Device_String)));
  row->setText(1, Shown(PChar_D7_to_XE7(Manufacturer)));

  // Without a serial number the text left over from another query must not count as one.
  const bool serialRead = GetFTDeviceSerialNo(0) == FT_OK;
  const std::u16string serial = Str_D7_to_XE7(FT_Device_String);
  Button2->setEnabled(true);
  if (serialRead && IsUpdated(EEDataBuffer.ProductID, serial)) Button2->setEnabled(false);
  row->setText(2, Button2->isEnabled() ? QStringLiteral("Not updated") : QStringLiteral("Updated"));
}

// Programs only a record that was read back whole from the device.
void TForm1::UpdateFirstDevice() {
  using namespace D2XXUnit;
  Button1->setEnabled(false);
  Button2->setEnabled(false);
  if (Open_USB_Device() == FT_OK) {
    if (USB_FT_EE_Read() == FT_OK) ProgramModelIdentity();
    Close_USB_Device();
  }
  Button1->setEnabled(true);
}

// The model name goes into the serial number (a product id outside the table keeps the serial
// number as read) and the product id becomes the updated one; every other field is written back.
void TForm1::ProgramModelIdentity() {
  using namespace D2XXUnit;
  Str_XE7_to_PChar_D7(ModelNameFor(EEDataBuffer.ProductID), SerialNumber);
  EEDataBuffer.ProductID = kUpdatedProductId;
  USB_FT_EE_Program();
}

void TForm1::ShowDeviceAdvice() {
  const std::string advice = TakeDeviceAdvice();
  if (!advice.empty()) ShowInformationBox(advice);
}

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
