#include "device/device_backend.h"

#include "device/d2xx_unit.h"

#ifdef KESTO_LIBFTDI_BACKEND
#include <dlfcn.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "device/libftdi/libftdi_module.h"
#include "kesto_version.h"
#endif

namespace {

#ifdef KESTO_LIBFTDI_BACKEND
// The module beside the program, else in the library folder of the nearest folder above the
// program that has it: the install's prefix (<prefix>/bin/..), or the top of the build tree.
// Otherwise its bare name, which the system looks up on the library path.
std::string LibftdiModuleFile() {
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::path program = fs::read_symlink("/proc/self/exe", error);
  if (error) return kLibftdiModuleFile;
  if (const fs::path beside = program.parent_path() / kLibftdiModuleFile; fs::exists(beside, error)) return beside;
  for (fs::path folder = program.parent_path(); folder.has_relative_path(); folder = folder.parent_path()) {
    const fs::path installed = folder / KESTO_INSTALL_LIBDIR / kLibftdiModuleFolder / kLibftdiModuleFile;
    if (fs::exists(installed, error)) return installed;
  }
  return kLibftdiModuleFile;
}

// The module's table (the module stays loaded for the life of the process), or null and why not.
const LibftdiModule* LoadLibftdiModule(const std::string& file, std::string& problem) {
  const std::string backend = "The libftdi backend " + file;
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
  if (std::string_view(module->version) != KESTO_VERSION) {
    problem = backend + " is version " + module->version + ", not " + KESTO_VERSION + ".";
    return nullptr;
  }
  return module;
}

// Without the vendor library, libusb and libftdi reach the device.
D2xxBinding LibftdiBinding(const D2xxBinding& vendor) {
  D2xxBinding binding = vendor;
  std::string problem;
  const std::string file = LibftdiModuleFile();
  const LibftdiModule* module = LoadLibftdiModule(file, problem);
  if (module) problem = module->problem();
  if (!problem.empty()) {
    binding.problem = vendor.problem + " " + problem;
    return binding;
  }
  binding.entryPoints = module->entryPoints();
  binding.libraryFile = module->name();
  binding.module = file;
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
