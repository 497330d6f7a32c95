// Fuzz target for the editor's record files: any bytes either fail to decode or give an Edit that
// encodes to JSON which decodes back to the same Edit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "files/editor.h"
#include "json/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto edit = kv::files::decodeEdit(input);
  if (!edit.ok()) return 0;
  auto encoded = kv::json::encode(kv::files::editValue(*edit));
  if (!encoded.ok()) std::abort();
  auto back = kv::files::decodeEdit(*encoded);
  if (!back.ok() || !(*back == *edit)) std::abort();
  return 0;
}
