#include "device/device_backend.h"

#include "device/d2xx_unit.h"

#ifdef KESTO_LIBFTDI_BACKEND
#include <dlfcn.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "device/libftdi/libftdi_module.h"
#include "kesto_version.h"
#endif

namespace {

#ifdef KESTO_LIBFTDI_BACKEND
namespace fs = std::filesystem;

// The places the module is taken from, in order: beside the program, the library folder of the
// program's own install (<prefix>/bin/../<libdir>/kesto-usb-update), and, for a program run from
// the build tree, the folder it was built into. Never a folder further up, never the library path.
std::vector<fs::path> LibftdiModulePlaces() {
  std::error_code error;
  const fs::path program = fs::read_symlink("/proc/self/exe", error);
  if (error) return {fs::path(KESTO_BUILD_MODULE_FOLDER) / kLibftdiModuleFile};
  const fs::path folder = program.parent_path();
  std::vector<fs::path> places{folder / kLibftdiModuleFile,
                               folder.parent_path() / KESTO_INSTALL_LIBDIR / kLibftdiModuleFolder / kLibftdiModuleFile};
  const std::string buildTree = std::string(KESTO_BUILD_TREE) + "/";
  if (program.string().starts_with(buildTree))
    places.push_back(fs::path(KESTO_BUILD_MODULE_FOLDER) / kLibftdiModuleFile);
  return places;
}

// A group-writable file is the owner's alone when the group is the owner's own (named after it,
// with no other members), as Debian gives each user.
bool GroupIsOwnersAlone(const struct stat& status) {
  const passwd* owner = getpwuid(status.st_uid);
  const group* group = getgrgid(status.st_gid);
  return owner && group && owner->pw_gid == status.st_gid && std::string_view(owner->pw_name) == group->gr_name &&
         (!group->gr_mem[0] || (std::string_view(group->gr_mem[0]) == owner->pw_name && !group->gr_mem[1]));
}

// Why a file or folder must not be trusted with code of this process, or empty: it belongs to
// another user than root and the one running the program, or others than its owner may write it.
std::string UntrustedBecause(const fs::path& path) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) return "cannot be examined";
  if (status.st_uid != 0 && status.st_uid != geteuid()) return "belongs to another user";
  if ((status.st_mode & S_IWOTH) || ((status.st_mode & S_IWGRP) && !GroupIsOwnersAlone(status))) {
    return "may be written by users other than its owner";
  }
  return {};
}

// The module's table (the module stays loaded for the life of the process), or null and why not.
const LibftdiModule* LoadLibftdiModule(const fs::path& file, std::string& problem) {
  const std::string backend = "The libftdi backend " + file.string();
  for (const fs::path& path : {file.parent_path(), file}) {
    if (const std::string because = UntrustedBecause(path); !because.empty()) {
      problem = backend + " is refused: " + (path == file ? "it " : "its folder ") + because + ".";
      return nullptr;
    }
  }
  void* library = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    const char* error = dlerror();
    problem = backend + " could not be loaded: " + (error ? error : "unknown error");
    return nullptr;
  }
  const auto table = reinterpret_cast<KestoLibftdiModule_t>(dlsym(library, kLibftdiModuleSymbol));
  const LibftdiModule* module = table ? table() : nullptr;
  if (!module) {
    problem = backend + " lacks the entry point " + kLibftdiModuleSymbol + ".";
    return nullptr;
  }
  problem = LibftdiModuleMismatch(*module);
  if (!problem.empty()) {
    problem = backend + " " + problem;
    return nullptr;
  }
  return module;
}

// The module from the first place that has one (and that place), or null and a sentence for each
// place looked at.
const LibftdiModule* FindLibftdiModule(std::string& problem, fs::path& file) {
  problem.clear();
  for (const fs::path& place : LibftdiModulePlaces()) {
    std::error_code error;
    if (!fs::exists(place, error)) {
      problem += (problem.empty() ? "" : " ") + ("The libftdi backend is not at " + place.string() + ".");
      continue;
    }
    std::string why;
    const LibftdiModule* module = LoadLibftdiModule(place, why);
    problem += (problem.empty() ? "" : " ") + why;
    if (module) {
      file = place;
      return module;
    }
  }
  return nullptr;
}

// Without the vendor library, libusb and libftdi reach the device.
D2xxBinding LibftdiBinding(const D2xxBinding& vendor) {
  D2xxBinding binding = vendor;
  std::string problem;
  fs::path file;
  const LibftdiModule* module = FindLibftdiModule(problem, file);
  if (module) problem = module->problem();
  if (!problem.empty()) {
    binding.problem = vendor.problem + " " + problem;
    return binding;
  }
  binding.entryPoints = module->entryPoints();
  binding.libraryFile = module->name();
  binding.module = file.string();
  binding.problem.clear();
  return binding;
}

// The libftdi backend as the first device operation loads it.
struct FirstUse {
  std::once_flag once;
  std::atomic<bool> loaded = false;  // set once entryPoints are the module's
  FtEntryPoints entryPoints = UnavailableEntryPoints();
  D2xxBinding vendor;
  BackendProblemReport report;
};

FirstUse& Deferred() {
  static FirstUse state;
  return state;
}

const FtEntryPoints& LoadedLibftdi() {
  FirstUse& state = Deferred();
  std::optional<D2xxBinding> failed;
  std::call_once(state.once, [&state, &failed] {
    D2xxBinding binding = LibftdiBinding(state.vendor);
    if (!binding.loaded()) {
      failed = std::move(binding);
      return;
    }
    state.entryPoints = binding.entryPoints;
    state.loaded = true;
  });
  // Outside the once: a report may run an event loop in which another operation starts.
  if (failed && state.report) state.report(*failed);
  return state.entryPoints;
}

// An entry point that loads the module, then calls the module's.
template <auto Member, typename Function = std::remove_reference_t<decltype(std::declval<FtEntryPoints&>().*Member)>>
struct OnFirstUse;

template <auto Member, typename... Args>
struct OnFirstUse<Member, FT_STATUS (*)(Args...)> {
  static FT_STATUS Call(Args... args) {
    const auto function = LoadedLibftdi().*Member;
    return function ? function(args...) : FT_OTHER_ERROR;
  }
};

FtEntryPoints LibftdiOnFirstUse() {
  FtEntryPoints entry;
  entry.FT_ListDevices = OnFirstUse<&FtEntryPoints::FT_ListDevices>::Call;
  entry.FT_GetNumDevices = OnFirstUse<&FtEntryPoints::FT_GetNumDevices>::Call;
  entry.FT_Open = OnFirstUse<&FtEntryPoints::FT_Open>::Call;
  entry.FT_Close = OnFirstUse<&FtEntryPoints::FT_Close>::Call;
  entry.FT_EE_Read = OnFirstUse<&FtEntryPoints::FT_EE_Read>::Call;
  entry.FT_EE_Program = OnFirstUse<&FtEntryPoints::FT_EE_Program>::Call;
  entry.FT_ReadEE = OnFirstUse<&FtEntryPoints::FT_ReadEE>::Call;
  entry.FT_WriteEE = OnFirstUse<&FtEntryPoints::FT_WriteEE>::Call;
  entry.FT_CyclePort = OnFirstUse<&FtEntryPoints::FT_CyclePort>::Call;
  entry.FT_CreateDeviceInfoList = OnFirstUse<&FtEntryPoints::FT_CreateDeviceInfoList>::Call;
  entry.FT_GetDeviceInfoDetail = OnFirstUse<&FtEntryPoints::FT_GetDeviceInfoDetail>::Call;
  entry.StartPlugEvents = OnFirstUse<&FtEntryPoints::StartPlugEvents>::Call;
  entry.WaitForPlugEvents = OnFirstUse<&FtEntryPoints::WaitForPlugEvents>::Call;
  // None is worth loading the module for: nothing was started, nothing gathered.
  entry.StopPlugEvents = [] {
    if (Deferred().loaded) Deferred().entryPoints.StopPlugEvents();
  };
  entry.TakeAdvice = [] { return Deferred().loaded ? Deferred().entryPoints.TakeAdvice() : std::string(); };
  entry.ForgetGivenAdvice = [] {
    if (Deferred().loaded) Deferred().entryPoints.ForgetGivenAdvice();
  };
  return entry;
}

D2xxBinding LibftdiBindingOnFirstUse(const D2xxBinding& vendor) {
  Deferred().vendor = vendor;
  D2xxBinding binding = vendor;
  binding.entryPoints = LibftdiOnFirstUse();
  binding.libraryFile = kLibftdiModuleFile;
  binding.problem.clear();
  return binding;
}
#endif

}  // namespace

D2xxBinding UseDeviceBackend(const std::string& libraryFile, [[maybe_unused]] BackendLoading loading) {
  D2xxBinding binding = BindD2xxLibrary(libraryFile);
#ifdef KESTO_LIBFTDI_BACKEND
  if (!binding.loaded() && libraryFile.empty()) {
    binding = loading == BackendLoading::Now ? LibftdiBinding(binding) : LibftdiBindingOnFirstUse(binding);
  }
#endif
  D2XXUnit::UseEntryPoints(binding.entryPoints);
  return binding;
}

void SetBackendProblemReport([[maybe_unused]] BackendProblemReport report) {
#ifdef KESTO_LIBFTDI_BACKEND
  Deferred().report = std::move(report);
#endif
}

// Only the libftdi backend gathers advice.
std::string TakeDeviceAdvice() {
#ifdef KESTO_LIBFTDI_BACKEND
  return D2XXUnit::TakeBackendAdvice();
#else
  return {};
#endif
}

void ForgetGivenDeviceAdvice() {
#ifdef KESTO_LIBFTDI_BACKEND
  D2XXUnit::ForgetGivenBackendAdvice();
#endif
}
