// Windows policy source: the REG_SZ value "Policy" under the machine-wide policies key, read from
// the 64-bit view so a 32-bit build sees the same policy. Storage rules live in policy_source.h.
#include <windows.h>

#include <vector>

#include "platform/policy_source.h"

namespace kv::platform {
namespace {

static_assert(REG_SZ == kRegSz && REG_EXPAND_SZ == kRegExpandSz);

constexpr const wchar_t* kPolicyKey = L"SOFTWARE\\Policies\\QUENTOR\\Kestrelvane";
constexpr const wchar_t* kPolicyValue = L"Policy";

class Key {
 public:
  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() {
    if (key_ != nullptr) ::RegCloseKey(key_);
  }
  HKEY* out() { return &key_; }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

}  // namespace

RawPolicy ReadPolicySource() {
  Key key;
  LSTATUS rc = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kPolicyKey, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY,
                               key.out());
  if (rc == ERROR_FILE_NOT_FOUND) return RawPolicy::absent();
  if (rc != ERROR_SUCCESS) return RawPolicy::unreadable();

  DWORD type = 0;
  DWORD size = 0;
  rc = ::RegQueryValueExW(key.get(), kPolicyValue, nullptr, &type, nullptr, &size);
  if (rc == ERROR_FILE_NOT_FOUND) return RawPolicy::absent();
  if (rc != ERROR_SUCCESS) return RawPolicy::unreadable();
  if (!RegistryValueShapeOk(type, size)) return RawPolicy::unreadable();

  // The value may change between the two reads; a different type or size (ERROR_MORE_DATA when it
  // grew) means we did not read what we checked.
  std::vector<unsigned char> data(size);
  DWORD type2 = 0;
  DWORD size2 = size;
  rc = ::RegQueryValueExW(key.get(), kPolicyValue, nullptr, &type2, data.data(), &size2);
  if (rc != ERROR_SUCCESS || type2 != type || size2 != size) return RawPolicy::unreadable();
  return RegistryValueDocument(type2, size2, data);
}

}  // namespace kv::platform
