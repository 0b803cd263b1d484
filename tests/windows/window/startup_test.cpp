// The Windows program's start-up: its command line read in-process, and the built program run as
// a process of its own, whose boxes this test finds, reads and closes like a user.
#include "app/windows/startup.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

#include "updater/windows/main_.h"
#include "updater/windows/message_box.h"

namespace {

using Action = CommandLineRequest::Action;

struct CommandLineCase {
  const char* name;
  std::vector<std::wstring> arguments;
  Action action;
  const wchar_t* libraryFile;
  const wchar_t* textHas;
};

void PrintTo(const CommandLineCase& c, std::ostream* out) { *out << c.name; }

class CommandLine : public ::testing::TestWithParam<CommandLineCase> {};

TEST_P(CommandLine, IsReadAsTheLinuxProgramReadsIt) {
  const CommandLineCase& c = GetParam();
  const CommandLineRequest request = ReadCommandLine(c.arguments);
  EXPECT_EQ(request.action, c.action);
  EXPECT_EQ(request.libraryFile, c.libraryFile);
  EXPECT_NE(request.text.find(c.textHas), std::wstring::npos) << std::string(request.text.begin(), request.text.end());
}

INSTANTIATE_TEST_SUITE_P(
    Options, CommandLine,
    ::testing::Values(
        CommandLineCase{"Nothing", {}, Action::Run, L"", L""},
        CommandLineCase{"Library", {L"--library", L"C:\\d\\FTD2XX.dll"}, Action::Run, L"C:\\d\\FTD2XX.dll", L""},
        CommandLineCase{"LibraryWithEquals", {L"--library=emulated.dll"}, Action::Run, L"emulated.dll", L""},
        CommandLineCase{"Version",
                        {L"--version"},
                        Action::ShowVersion,
                        L"",
                        L"KESTO_USB_Update_for_WIN8_1 (KESTO USB Update) 1.0.0.0"},
        CommandLineCase{"ShortVersion", {L"-v"}, Action::ShowVersion, L"", L"1.0.0.0"},
        CommandLineCase{"Help", {L"--help"}, Action::ShowHelp, L"", L"--library <file>"},
        CommandLineCase{"QuestionMark", {L"/?"}, Action::ShowHelp, L"", L"--version"},
        CommandLineCase{"HelpAfterLibrary",
                        {L"--library", L"x.dll", L"-h"},
                        Action::ShowHelp,
                        L"",
                        L"Usage: KESTO_USB_Update_for_WIN8_1.exe"},
        CommandLineCase{"UnknownOption", {L"--bogus"}, Action::Refuse, L"", L"Unknown option '--bogus'"},
        CommandLineCase{"LibraryWithoutFile", {L"--library"}, Action::Refuse, L"", L"Missing value after '--library'"},
        CommandLineCase{"Positional", {L"extra"}, Action::Refuse, L"", L"Unexpected argument 'extra'"}),
    [](const ::testing::TestParamInfo<CommandLineCase>& info) { return std::string(info.param.name); });

TEST(DeviceLibraryProblem, NamesTheLibraryTheReasonAndTheRemedy) {
  const D2xxBinding binding = BindD2xxLibrary("C:\\nonexistent\\missing.dll");
  ASSERT_FALSE(binding.loaded());
  const std::wstring text = DeviceLibraryProblemText(binding);
  EXPECT_EQ(text.find(L"No KESTO device can be reached: the device library C:\\nonexistent\\missing.dll is not "
                      L"available."),
            0u);
  EXPECT_NE(text.find(L"could not be loaded"), std::wstring::npos);
  EXPECT_NE(text.find(L"D2XX driver package"), std::wstring::npos);
  EXPECT_NE(text.find(L"FTD2XX.DLL"), std::wstring::npos);
}

// A --library path the ANSI code page cannot hold (张伟) is loaded through the wide call.
TEST(LibraryFileForBinding, LoadsALibraryUnderANameOutsideTheAnsiCodePage) {
  wchar_t program[MAX_PATH] = {};
  ASSERT_GT(GetModuleFileNameW(nullptr, program, MAX_PATH), 0u);
  const std::filesystem::path folder = std::filesystem::temp_directory_path() / L"kesto-\u5f20\u4f1f";
  std::filesystem::create_directories(folder);
  const std::filesystem::path library = folder / "FTD2XX.dll";
  std::filesystem::copy_file(std::filesystem::path(program).parent_path() / "FTD2XX.dll", library,
                             std::filesystem::copy_options::overwrite_existing);
  const D2xxBinding binding = BindD2xxLibrary(LibraryFileForBinding(library.wstring()));
  EXPECT_TRUE(binding.loaded()) << binding.problem;
  const std::wstring problem =
      DeviceLibraryProblemText(BindD2xxLibrary(LibraryFileForBinding((folder / "absent.dll").wstring())));
  EXPECT_NE(problem.find(L"\\kesto-\u5f20\u4f1f\\absent.dll is not available"), std::wstring::npos)
      << "the folder's name is shown as it is";
}

// ---- The built program as a process ------------------------------------------------------------

struct ProcessWindow {
  DWORD process = 0;
  const wchar_t* windowClass = nullptr;
  HWND found = nullptr;
};

BOOL CALLBACK TakeWindowOfProcess(HWND window, LPARAM wanted) {
  auto* search = reinterpret_cast<ProcessWindow*>(wanted);
  DWORD process = 0;
  GetWindowThreadProcessId(window, &process);
  wchar_t name[64] = {};
  GetClassNameW(window, name, 64);
  if (process != search->process || !IsWindowVisible(window) || std::wstring(name) != search->windowClass) return TRUE;
  search->found = window;
  return FALSE;
}

std::wstring TextOf(HWND window) {
  wchar_t text[1024] = {};
  GetWindowTextW(window, text, 1024);
  return text;
}

class ProgramRun : public ::testing::Test {
 protected:
  void Start(const std::wstring& arguments) {
    std::wstring commandLine = L"\"" + ProgramFile() + L"\" " + arguments;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    ASSERT_TRUE(
        CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process_))
        << GetLastError();
    CloseHandle(process_.hThread);
  }

  // Waits up to 30 s for a visible window of this class in the program.
  HWND WaitForWindow(const wchar_t* windowClass) {
    ProcessWindow search{process_.dwProcessId, windowClass};
    for (int attempt = 0; attempt < 600 && !search.found; ++attempt) {
      EnumWindows(TakeWindowOfProcess, reinterpret_cast<LPARAM>(&search));
      if (!search.found) Sleep(50);
    }
    return search.found;
  }

  DWORD ExitCode() {
    if (WaitForSingleObject(process_.hProcess, 30000) != WAIT_OBJECT_0) return STILL_ACTIVE;
    DWORD code = STILL_ACTIVE;
    GetExitCodeProcess(process_.hProcess, &code);
    return code;
  }

  void TearDown() override {
    if (!process_.hProcess) return;
    if (WaitForSingleObject(process_.hProcess, 0) != WAIT_OBJECT_0) TerminateProcess(process_.hProcess, 2);
    CloseHandle(process_.hProcess);
  }

 private:
  static std::wstring ProgramFile() {
    const std::string file = KESTO_PROGRAM_FILE;
    return std::wstring(file.begin(), file.end());
  }
  PROCESS_INFORMATION process_{};
};

TEST_F(ProgramRun, VersionIsShownInABoxAndTheProgramEnds) {
  Start(L"--version");
  HWND box = WaitForWindow(kMessageBoxClass);
  ASSERT_NE(box, nullptr) << "no box";
  EXPECT_EQ(TextOf(box), L"KESTO USB Update");
  EXPECT_EQ(TextOf(GetDlgItem(box, kBoxTextId)), L"KESTO_USB_Update_for_WIN8_1 (KESTO USB Update) 1.0.0.0");
  PostMessageW(box, WM_COMMAND, IDOK, 0);
  EXPECT_EQ(ExitCode(), 0u);
}

TEST_F(ProgramRun, WrongCommandLineIsRefusedInAnErrorBox) {
  Start(L"--bogus");
  HWND box = WaitForWindow(kMessageBoxClass);
  ASSERT_NE(box, nullptr) << "no box";
  EXPECT_EQ(TextOf(box), L"Error");
  EXPECT_EQ(TextOf(GetDlgItem(box, kBoxTextId)).rfind(L"Unknown option '--bogus'.", 0), 0u);
  PostMessageW(box, WM_COMMAND, IDOK, 0);
  EXPECT_EQ(ExitCode(), 2u);
}

TEST_F(ProgramRun, MissingLibraryIsReportedOverTheWindowWhichStaysUp) {
  Start(L"--library \"C:\\not there\\missing.dll\"");
  HWND box = WaitForWindow(kMessageBoxClass);
  ASSERT_NE(box, nullptr) << "no box";
  EXPECT_EQ(TextOf(box), L"Device library missing");
  // The quoted file name with its blank arrives whole.
  EXPECT_NE(TextOf(GetDlgItem(box, kBoxTextId)).find(L"library C:\\not there\\missing.dll is not available"),
            std::wstring::npos);
  HWND window = GetWindow(box, GW_OWNER);
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(TextOf(window), L"Update KESTO USB configuration");
  EXPECT_FALSE(IsWindowEnabled(window));
  PostMessageW(box, WM_COMMAND, IDOK, 0);
  for (int attempt = 0; attempt < 200 && !IsWindowEnabled(window); ++attempt) Sleep(50);
  EXPECT_TRUE(IsWindowEnabled(window));
  PostMessageW(window, WM_CLOSE, 0, 0);
  EXPECT_EQ(ExitCode(), 0u);
}

}  // namespace
