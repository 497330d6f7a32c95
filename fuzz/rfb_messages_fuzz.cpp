// Feeds arbitrary server messages to an RFB client after a good handshake (3.8, no password, a
// 64 × 48 desktop that DesktopSize may change). Every strip must lie inside the desktop as it
// was when the strip came, hold exactly w × h BGRA pixels with alpha 255, and stay within 1 MiB.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "rfb/client.h"
#include "rfb/memory_link.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace kv::rfb;
  auto [conn, server] = testing::makeLink();
  server.send("RFB 003.008\n\x01\x01" + testing::u32s(0) + testing::serverInit(64, 48));
  server.send(std::string(reinterpret_cast<const char*>(data), size));
  server.close();
  Options opts;
  opts.allowNone = true;
  auto ctx = kv::Context::background();
  auto client = Client::open(*ctx, conn, opts);
  if (!client.ok()) std::abort();
  int fw = 64, fh = 48;
  (void)(*client)->Run(
      *ctx,
      [&](int x, int y, int w, int h, std::string_view px) {
        if (x < 0 || y < 0 || w <= 0 || h <= 0 || x + w > fw || y + h > fh) std::abort();
        if (px.size() != static_cast<std::size_t>(w) * h * 4 || px.size() > 1048576) std::abort();
        for (std::size_t i = 3; i < px.size(); i += 4) {
          if (static_cast<unsigned char>(px[i]) != 255) std::abort();
        }
        return kv::okStatus();
      },
      [&](int w, int h) {
        if (w < 1 || h < 1 || w > 8192 || h > 8192 || static_cast<long>(w) * h > 16777216) std::abort();
        fw = w;
        fh = h;
        return kv::okStatus();
      });
  return 0;
}
