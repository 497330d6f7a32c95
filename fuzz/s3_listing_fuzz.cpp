// The two S3 listing answers: any body must give a page or an error, never a crash.
#include <cstddef>
#include <cstdint>
#include <string>

#include "s3/listing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  (void)kv::s3::bucketsPage(body, "t1");
  (void)kv::s3::objectsPage(body, "bucket", "photos/", "t1");
  (void)kv::s3::objectsPage(body, "bucket", "", "");
  return 0;
}
