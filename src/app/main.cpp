// KESTO USB Update: prepares the application and its theme, binds the device library, shows the
// main window and runs the event loop until that window is closed.
#include <QApplication>
#include <QTimer>

#include "app/first_frame_report.h"
#include "app/startup.h"
#include "device/d2xx_unit.h"
#include "device/device_backend.h"
#include "updater/device_update.h"
#include "updater/error_box.h"
#include "updater/main_.h"

int main(int argc, char* argv[]) {
  AnswerWithoutADisplay(argc, argv);
  QApplication app(argc, argv);
  PrepareApplication(app);
  const QString libraryFile = DeviceLibraryFromCommandLine(QApplication::arguments());
  const std::string libraryForBinding = LibraryFileForBinding(libraryFile);
  // libftdi and libusb are mapped on the first device operation, not before the window shows.
  const D2xxBinding binding = UseDeviceBackend(libraryForBinding, BackendLoading::OnFirstUse);
  // The restore command that an error box gives names the library chosen here, so it works as pasted.
  if (!libraryFile.isEmpty()) SetRestoreCommandContext(libraryForBinding);
  D2XXUnit::SetErrorBox(ShowErrorBox);

  TForm1 Form1;
  SetBackendProblemReport([&Form1](const D2xxBinding& failed) {
    PrintDeviceLibraryProblem(failed);
    ShowDeviceLibraryProblem(&Form1, failed);
  });
  FirstFrameReport::InstallWhenAsked(Form1);
  Form1.show();
  if (!binding.loaded()) {
    PrintDeviceLibraryProblem(binding);
    // Shown from the event loop, so the main window is on screen underneath the box.
    QTimer::singleShot(0, &Form1, [&Form1, &binding] { ShowDeviceLibraryProblem(&Form1, binding); });
  }
  return QApplication::exec();
}
