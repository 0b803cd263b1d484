// The pieces of the program's start-up that main() runs in order: application identity and
// theme, the command line, and the report when the device library cannot be used.
#pragma once

#include <QString>
#include <QStringList>
#include <string>

#include "device/d2xx_binding.h"

class QApplication;
class QIcon;
class QWidget;

inline constexpr char kApplicationName[] = "KESTO USB Update";

// Name, version, desktop entry, window icon and the "Charcoal Dark Slate" theme.
void PrepareApplication(QApplication& app);

// The window icon, 16 to 48 pixels, from the pixels built into the program (icon/).
QIcon ProgramIcon();

// Reads the command line after QApplication has taken Qt's own options out of it: --help,
// --version and --library <file>. Help, version and a wrong command line are answered here and
// end the process, the way Qt's parser does. Returns the named library file, or empty.
QString DeviceLibraryFromCommandLine(const QStringList& arguments);

// Answers --help, --version and a wrong command line before the toolkit needs a display, as
// DeviceLibraryFromCommandLine would, and ends the process then; Qt's own options (-platform,
// -style, ...) and --help-all, which lists them, are left to it. Returns when the window is to be
// shown. Runs before QApplication.
void AnswerWithoutADisplay(int argc, char* argv[]);

// The file name handed to the binding: an existing file is made absolute (a bare name would be
// looked up on the library path instead), anything else is passed on as given.
std::string LibraryFileForBinding(const QString& libraryFile);

// What the user reads when no device library could be bound: which library, why, and how to get it.
QString DeviceLibraryProblemText(const D2xxBinding& binding);

// Writes the binding's problem to stderr.
void PrintDeviceLibraryProblem(const D2xxBinding& binding);

// Shows DeviceLibraryProblemText in a modal warning box over the window.
void ShowDeviceLibraryProblem(QWidget* window, const D2xxBinding& binding);
