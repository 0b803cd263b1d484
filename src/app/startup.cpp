#include "app/startup.h"

#include <QAccessible>
#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QIcon>
#include <QImage>
#include <QMessageBox>
#include <QPixmap>
#include <cstdio>
#include <cstdlib>

#include "app/icon/window_icon_pixels.h"
#include "app/theme.h"
#include "device/program_output.h"
#include "kesto_version.h"

namespace {

constexpr int kExitUsage = 2;

// The exit statuses as the command-line programs list theirs.
constexpr char kWindowDescription[] =
    "Shows the first attached KESTO device and rewrites its USB identity: the model\n"
    "name goes into the serial number and the product id becomes 0x6001.\n"
    "\n"
    "Exit status:\n"
    "  0    success: the window was closed, or --help or --version answered\n"
    "  1    failure: the window could not be shown, or the answer to --help or\n"
    "       --version could not be written\n"
    "  2    wrong usage: an unknown option or argument\n"
    "  130  interrupted: Ctrl-C ended it (as a shell reports it); during an Update\n"
    "       only once the write and its read-back compare had ended\n";

QString HowToGetTheLibrary() {
#ifdef _WIN32
  return QStringLiteral(
      "Install FTDI's D2XX driver package (from the D2XX drivers page on ftdichip.com); it puts "
      "FTD2XX.DLL into the Windows system folder. Then start this program again.");
#else
  return QStringLiteral(
      "Install FTDI's D2XX driver for Linux (libftd2xx.so, from the D2XX drivers page on "
      "ftdichip.com) where the system finds libraries, or try the program with the emulated "
      "device: --library <path to libftd2xx-emulated.so>.");
#endif
}

}  // namespace

void PrepareApplication(QApplication& app) {
  // Qt starts its accessibility bridge with the first widget, connecting to the session bus. Where
  // there is none, D-Bus forks a helper to look for one, and after a fork every page the program
  // wrote before it faults again on its next write: started here, before the fonts are listed and
  // the window is built, that is a few pages rather than the whole of them.
  QAccessible::isActive();
  QApplication::setApplicationName(QString::fromLatin1(kApplicationName));
  QApplication::setApplicationVersion(QStringLiteral(KESTO_VERSION));
  QGuiApplication::setDesktopFileName(QStringLiteral("kesto-usb-update"));
  QApplication::setWindowIcon(ProgramIcon());
  ApplyCharcoalDarkSlateTheme(app);
}

QIcon ProgramIcon() {
  QIcon icon;
  for (const WindowIconImage& image : kWindowIconImages) {
    // The pixels as they are in the program: nothing to decode, and no image reader, which would
    // look through the image format plugins first.
    const QImage pixels(reinterpret_cast<const uchar*>(image.pixels), image.size, image.size, QImage::Format_ARGB32);
    icon.addPixmap(QPixmap::fromImage(pixels));
  }
  return icon;
}

QString DeviceLibraryFromCommandLine(const QStringList& arguments) {
  QCommandLineParser parser;
  parser.setApplicationDescription(QString::fromUtf8(kWindowDescription));
  parser.addHelpOption();
  // Said as the command-line programs say theirs; Qt's own would be "KESTO USB Update 1.0.0.0".
  const QCommandLineOption version({QStringLiteral("v"), QStringLiteral("version")},
                                   QStringLiteral("Displays version information."));
  parser.addOption(version);
  const QCommandLineOption library(
      QStringLiteral("library"),
      QStringLiteral("Use this device library file instead of FTDI's D2XX library (for example the emulated device)."),
      QStringLiteral("file"));
  parser.addOption(library);
  // Wrong usage ends the program with status 2, as in the command-line programs; Qt's own
  // answer to it (process()) would end it with 1.
  QString problem;
  if (!parser.parse(arguments)) {
    problem = parser.errorText();
  } else if (const QStringList unexpected = parser.positionalArguments(); !unexpected.isEmpty()) {
    problem = QStringLiteral("unexpected argument '%1'").arg(unexpected.first());
  }
  if (!problem.isEmpty()) {
    std::fprintf(stderr, "%s: %s\n\n%s", kApplicationName, qUtf8Printable(problem), qUtf8Printable(parser.helpText()));
    std::exit(kExitUsage);
  }
  // Answered here rather than by Qt, which takes no notice of an answer that cannot be written.
  if (parser.isSet(version) || parser.isSet(QStringLiteral("help"))) {
    const QString answer = parser.isSet(version)
                               ? QStringLiteral(KESTO_VERSION_LINE("KESTO_USB_Update_for_WIN8_1") "\n")
                               : parser.helpText();
    std::fputs(answer.toLocal8Bit().constData(), stdout);
    std::exit(StatusAfterOutput(0, kApplicationName));
  }
  parser.process(arguments);  // --help-all
  return parser.value(library);
}

namespace {

// The options that QGuiApplication and QApplication take out of the command line, with one dash
// or two; those of the first list take the next argument as their value.
bool IsQtOption(const QString& argument, bool& takesValue) {
  static const QStringList withValue{
      "platform", "platformpluginpath", "platformtheme",  "plugin",  "qwindowgeometry", "geometry",   "qwindowicon",
      "icon",     "qwindowtitle",       "title",          "display", "style",           "stylesheet", "session",
      "name",     "qmljsdebugger",      "qwindowgeometry"};
  static const QStringList flags{"reverse", "widgetcount", "nograb", "dograb", "sync", "testability"};
  QString name = argument;
  while (name.startsWith(QLatin1Char('-'))) name.remove(0, 1);
  name = name.section(QLatin1Char('='), 0, 0);
  takesValue = withValue.contains(name) && !argument.contains(QLatin1Char('='));
  return argument.startsWith(QLatin1Char('-')) && argument != QStringLiteral("--") &&
         (withValue.contains(name) || flags.contains(name));
}

}  // namespace

void AnswerWithoutADisplay(int argc, char* argv[]) {
  QStringList arguments;
  for (int at = 0; at < argc; ++at) arguments << QString::fromLocal8Bit(argv[at]);
  QStringList ours{arguments.value(0)};
  for (int at = 1; at < arguments.size(); ++at) {
    bool takesValue = false;
    if (IsQtOption(arguments[at], takesValue)) {
      at += takesValue ? 1 : 0;
      continue;
    }
    ours << arguments[at];
  }
  if (ours.size() == 1) return;  // nothing of ours to answer: the window
  // Qt's own options are known to the GUI application only: it answers --help-all itself.
  if (ours.contains(QStringLiteral("--help-all"))) return;
  int coreArgc = 1;
  QCoreApplication core(coreArgc, argv);  // for the parser's program name; needs no display
  DeviceLibraryFromCommandLine(ours);     // ends the process for --help, --version and wrong usage
}

std::string LibraryFileForBinding(const QString& libraryFile) {
  const QFileInfo file(libraryFile);
  const QString name =
      !libraryFile.isEmpty() && file.exists() ? QDir::toNativeSeparators(file.absoluteFilePath()) : libraryFile;
  return QFile::encodeName(name).toStdString();
}

QString DeviceLibraryProblemText(const D2xxBinding& binding) {
  return QStringLiteral("No KESTO device can be reached: the device library %1 is not available.\n\n%2\n\n%3")
      .arg(QFile::decodeName(binding.libraryFile.c_str()), QString::fromLocal8Bit(binding.problem),
           HowToGetTheLibrary());
}

void PrintDeviceLibraryProblem(const D2xxBinding& binding) {
  std::fprintf(stderr, "%s: %s\n", kApplicationName, binding.problem.c_str());
  std::fflush(stderr);
}

void ShowDeviceLibraryProblem(QWidget* window, const D2xxBinding& binding) {
  QMessageBox box(QMessageBox::Warning, QStringLiteral("Device library missing"), DeviceLibraryProblemText(binding),
                  QMessageBox::Ok, window);
  box.setTextFormat(Qt::PlainText);  // the file name and the system's reason are text
  box.exec();
}
