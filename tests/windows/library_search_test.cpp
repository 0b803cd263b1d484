// Where the program looks for the vendor's device library on Windows: in the system directory and
// in its own folder, never in the current directory or on PATH, where anyone could plant a copy.
// CTest runs each case from its own layout of folders (see CMakeLists.txt); each case first
// checks that the layout it was started in is the one it means.

#include <gtest/gtest.h>
#include <windows.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "device/d2xx_binding.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kLibraryFile = "FTD2XX.dll";

fs::path ProgramFolder() {
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  return fs::path(std::wstring(path, length)).parent_path();
}

bool HoldsLibrary(const fs::path& folder) { return fs::exists(folder / kLibraryFile); }

std::string Lowercase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The file of the loaded module with the library's name; empty when none is loaded.
std::string LoadedLibraryFile() {
  HMODULE module = GetModuleHandleA(kLibraryFile);
  if (!module) return {};
  char path[MAX_PATH];
  const DWORD length = GetModuleFileNameA(module, path, MAX_PATH);
  return std::string(path, length);
}

// Where the ordinary search order (current directory and PATH included) finds the library.
std::string FoundByOrdinarySearch() {
  char path[MAX_PATH];
  const DWORD length = SearchPathA(nullptr, kLibraryFile, nullptr, MAX_PATH, path, nullptr);
  return length > 0 && length < MAX_PATH ? std::string(path, length) : std::string();
}

void PutCurrentFolderOnPath() {
  const char* path = std::getenv("PATH");
  const std::string extended = fs::current_path().string() + ";" + (path ? path : "");
  ASSERT_TRUE(SetEnvironmentVariableA("PATH", extended.c_str()));
}

}  // namespace

// Started from a folder holding a working emulated FTD2XX.dll; the program's folder holds none.
TEST(PlantedLibrary, InTheCurrentFolderOrOnPathIsNotLoaded) {
  ASSERT_FALSE(HoldsLibrary(ProgramFolder())) << ProgramFolder();
  ASSERT_TRUE(HoldsLibrary(fs::current_path())) << fs::current_path();
  PutCurrentFolderOnPath();
  ASSERT_FALSE(FoundByOrdinarySearch().empty()) << "the planted copy must be within the ordinary search's reach";

  const D2xxBinding binding = BindD2xxLibrary();

  EXPECT_FALSE(binding.loaded());
  EXPECT_EQ(binding.libraryFile, "FTD2XX.DLL");
  EXPECT_NE(binding.problem.find("FTD2XX.DLL could not be loaded"), std::string::npos) << binding.problem;
  EXPECT_EQ(LoadedLibraryFile(), "");
  DWORD count = 7;
  EXPECT_EQ(binding.entryPoints.FT_ListDevices(&count, nullptr, FT_LIST_NUMBER_ONLY), FT_OTHER_ERROR);
  EXPECT_EQ(count, 7u);
}

// Started from a folder holding a planted library that lacks entry points; the program's folder
// holds the emulated FTD2XX.dll, and no devices are configured for it.
TEST(LibraryBesideProgram, IsLoadedFromTheProgramFolder) {
  ASSERT_TRUE(HoldsLibrary(ProgramFolder())) << ProgramFolder();
  ASSERT_TRUE(HoldsLibrary(fs::current_path())) << fs::current_path();
  ASSERT_TRUE(SetEnvironmentVariableA("KESTO_FTD2XX_EMULATION", nullptr));
  PutCurrentFolderOnPath();

  const D2xxBinding binding = BindD2xxLibrary();

  ASSERT_TRUE(binding.loaded()) << binding.problem;
  EXPECT_EQ(Lowercase(LoadedLibraryFile()), Lowercase((ProgramFolder() / kLibraryFile).string()));
  DWORD count = 7;
  EXPECT_EQ(binding.entryPoints.FT_ListDevices(&count, nullptr, FT_LIST_NUMBER_ONLY), FT_OK);
  EXPECT_EQ(count, 0u);  // the planted library would list one device
}

// Started from a folder holding the partial library, with the emulated one beside the program: a
// library the user names by a relative path is the file in the current folder, although the
// ordinary search order would look in the program's folder first.
TEST(NamedLibrary, ARelativePathIsTheFileInTheCurrentFolder) {
  ASSERT_TRUE(HoldsLibrary(ProgramFolder())) << ProgramFolder();
  ASSERT_TRUE(HoldsLibrary(fs::current_path())) << fs::current_path();

  const D2xxBinding binding = BindD2xxLibrary(kLibraryFile);

  EXPECT_FALSE(binding.loaded());
  EXPECT_NE(binding.problem.find("lacks the entry point(s) FT_EE_Read, FT_EE_Program"), std::string::npos)
      << binding.problem;
  EXPECT_EQ(Lowercase(LoadedLibraryFile()), Lowercase((fs::current_path() / kLibraryFile).string()));
}
