// The roaming application-data folder (%APPDATA%), from the shell's known-folder table.
#include "platform/dirs.h"

#include <windows.h>
#include <shlobj.h>

namespace kv::platform {

// Asks the shell for the folder, then converts its wide path to UTF-8; a failed lookup and an
// empty conversion both end in the same error.
Result<std::string> userConfigDir() {
  PWSTR wide = nullptr;
  const HRESULT hr = ::SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DEFAULT, nullptr, &wide);
  if (FAILED(hr) || wide == nullptr) {
    ::CoTaskMemFree(wide);
    return Error("the application-data folder is unknown");
  }
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  // With length -1 the count includes the terminator, so "C:\A" gives n = 5 and a string of 4; an
  // n of 0 or 1 leaves it empty.
  std::string out(static_cast<std::size_t>(n > 1 ? n - 1 : 0), '\0');
  if (n > 1) ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, out.data(), n, nullptr, nullptr);
  ::CoTaskMemFree(wide);
  if (out.empty()) return Error("the application-data folder is unknown");
  return out;
}

}  // namespace kv::platform
