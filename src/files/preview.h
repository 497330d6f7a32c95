// Image previews: a remote PNG or JPEG of bounded size and dimensions, read with the checked read
// so that what is shown is what the path held.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "sftp/client.h"
#include "util/context.h"
#include "util/result.h"

namespace kv::files {

// Every preview failure, whatever its cause.
extern const Error
    kPreviewUnavailable;  // "Prévia indisponível. Selecione um PNG ou JPEG de até 2 MiB e 16 megapixels."

inline constexpr std::int64_t kMaxPreviewBytes = 2 * 1024 * 1024;
inline constexpr int kMaxPreviewSide = 8192;
inline constexpr std::int64_t kMaxPreviewPixels = 16'000'000;

// The bytes of the image at the absolute path `path`, unchanged.
Result<std::string> Preview(Context& ctx, sftp::Client& client, std::string_view path);

// 1 byte to 2 MiB; a PNG or JPEG by signature whose header gives a width and height of 1..8192
// each and at most 16,000,000 pixels. Pixels are not decoded.
bool validPreview(std::string_view bytes);

}  // namespace kv::files
