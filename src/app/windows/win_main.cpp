// KESTO USB Update on Windows: prepares the common controls, reads the command line, binds the
// device library, shows the main window and runs the message loop until that window is closed.
#include <windows.h>
// The headers below need windows.h first.
#include <commctrl.h>

#include "app/windows/first_frame_report.h"
#include "app/windows/startup.h"
#include "device/d2xx_unit.h"
#include "device/device_backend.h"
#include "updater/device_update.h"
#include "updater/windows/main_.h"
#include "updater/windows/message_box.h"

namespace {

// Help, version and a refused command line, in a box since the program has no console.
int AnswerCommandLine(const CommandLineRequest& request) {
  const bool refused = request.action == CommandLineRequest::Action::Refuse;
  ShowMessageBox(refused ? BoxKind::Error : BoxKind::Information, refused ? L"Error" : kApplicationName, request.text);
  return refused ? 2 : 0;  // 2: wrong usage, as the command-line programs
}

int RunMessageLoop(HWND window) {
  MSG message;
  BOOL got;
  while ((got = GetMessageW(&message, nullptr, 0, 0)) > 0) {
    if (!IsDialogMessageW(window, &message)) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }
  return got == 0 ? static_cast<int>(message.wParam) : 1;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int showCommand) {
  INITCOMMONCONTROLSEX controls{sizeof controls, ICC_STANDARD_CLASSES | ICC_LISTVIEW_CLASSES};
  InitCommonControlsEx(&controls);

  const CommandLineRequest request = ReadCommandLine(CommandLineArguments(__argc, __wargv));
  if (request.action != CommandLineRequest::Action::Run) return AnswerCommandLine(request);
  const std::string libraryForBinding = LibraryFileForBinding(request.libraryFile);
  const D2xxBinding binding = UseDeviceBackend(libraryForBinding);
  // The restore command that an error box gives names the library chosen here, so it works as pasted.
  if (!request.libraryFile.empty()) SetRestoreCommandContext(libraryForBinding);
  D2XXUnit::SetErrorBox(ShowErrorBox);

  TForm1 Form1;
  if (!Form1.Handle()) return 1;
  Form1.quitWhenClosed = true;
  FirstFrameReport::InstallWhenAsked(Form1.Handle());
  Form1.Show(showCommand);
  if (!binding.loaded()) {
    ShowMessageBox(BoxKind::Warning, L"Device library missing", DeviceLibraryProblemText(binding), Form1.Handle());
  }
  return RunMessageLoop(Form1.Handle());
}
