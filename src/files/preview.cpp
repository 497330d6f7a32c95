// Preview and validPreview. Only the image header is parsed (stb_image's info call), and only after
// our own signature check has picked PNG or JPEG.
#include "files/preview.h"

#include <stb_image.h>

#include "files/checked.h"

namespace kv::files {

const Error kPreviewUnavailable("Prévia indisponível. Selecione um PNG ou JPEG de até 2 MiB e 16 megapixels.");

namespace {

constexpr std::string_view kPNGSignature("\x89PNG\r\n\x1a\n", 8);
constexpr std::string_view kJPEGSignature("\xff\xd8", 2);  // start of image

}  // namespace

bool validPreview(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > static_cast<std::size_t>(kMaxPreviewBytes)) return false;
  if (!bytes.starts_with(kPNGSignature) && !bytes.starts_with(kJPEGSignature)) return false;
  // stb_image tries every format it knows, but with a PNG or JPEG signature in front none of the
  // others can match (each needs a magic number or, for TGA, a second byte of 0 or 1).
  int w = 0, h = 0, channels = 0;
  if (stbi_info_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()), static_cast<int>(bytes.size()), &w, &h,
                            &channels) == 0) {
    return false;
  }
  if (w < 1 || h < 1 || w > kMaxPreviewSide || h > kMaxPreviewSide) return false;
  return std::int64_t{w} * h <= kMaxPreviewPixels;
}

Result<std::string> Preview(Context& ctx, sftp::Client& client, std::string_view path) {
  std::string bytes;
  auto read = readChecked(ctx, client, path, kMaxPreviewBytes, [&bytes](std::string_view chunk) -> Status {
    bytes.append(chunk);
    return {};
  });
  if (!read || ctx.done() || !validPreview(bytes)) return kPreviewUnavailable;
  return bytes;
}

}  // namespace kv::files
