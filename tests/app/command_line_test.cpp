// The program's command line, run as the built program: Qt's usual options, --help, --version
// and --library, nothing else.
#include <gtest/gtest.h>

#include <QProcess>

#include "app_fixture.h"

namespace {

struct CommandLineCase {
  const char* name;
  QStringList arguments;
  int exitCode;
  const char* stdoutHas;  // empty: not checked
  const char* stderrHas;
};

void PrintTo(const CommandLineCase& c, std::ostream* out) { *out << c.name; }

class CommandLine : public ::testing::TestWithParam<CommandLineCase> {
 protected:
  static void SetUpTestSuite() { EnsureTestApplication(); }
};

TEST_P(CommandLine, AnswersAndEnds) {
  const CommandLineCase& c = GetParam();
  const ProgramRun run = RunProgram(c.arguments);
  ASSERT_TRUE(run.finished) << "the program kept running: " << run.err.toStdString();
  EXPECT_EQ(run.exitCode, c.exitCode) << run.err.toStdString();
  EXPECT_TRUE(run.out.contains(QString::fromUtf8(c.stdoutHas))) << run.out.toStdString();
  EXPECT_TRUE(run.err.contains(QString::fromUtf8(c.stderrHas))) << run.err.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Options, CommandLine,
    ::testing::Values(
        CommandLineCase{"Version", {"--version"}, 0, "KESTO_USB_Update_for_WIN8_1 (KESTO USB Update) 1.0.0.0\n", ""},
        CommandLineCase{"ShortVersion", {"-v"}, 0, "1.0.0.0", ""},
        CommandLineCase{"Help", {"--help"}, 0, "--library <file>", ""},
        CommandLineCase{"HelpAllListsQtOptions", {"--help-all"}, 0, "-platform", ""},
        CommandLineCase{"QtOptionTakenByQt", {"-platform", "offscreen", "--version"}, 0, "1.0.0.0", ""},
        // Wrong usage exits 2, as in the command-line programs.
        CommandLineCase{"UnknownOption", {"--bogus"}, 2, "", "KESTO USB Update: Unknown option 'bogus'"},
        CommandLineCase{"LibraryWithoutFile", {"--library"}, 2, "", "Missing value after '--library'"},
        CommandLineCase{"PositionalArgument", {"extra"}, 2, "", "KESTO USB Update: unexpected argument 'extra'"}),
    [](const ::testing::TestParamInfo<CommandLineCase>& info) { return std::string(info.param.name); });

// An answer that cannot be written (stdout a full disk) is a failure, said on stderr, as in the
// command-line programs.
TEST(CommandLineOutput, AnAnswerThatCannotBeWrittenIsAFailure) {
  EnsureTestApplication();
  for (const char* option : {"--version", "--help"}) {
    SCOPED_TRACE(option);
    QProcess program;
    program.setProcessEnvironment(OffscreenEnvironment());
    program.setStandardOutputFile(QStringLiteral("/dev/full"));
    program.start(QStringLiteral(KESTO_PROGRAM_FILE), {QString::fromLatin1(option)});
    ASSERT_TRUE(program.waitForFinished(60000));
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 1);
    EXPECT_TRUE(program.readAllStandardError().contains(
        "KESTO USB Update: the output could not be written"));
  }
}

}  // namespace
