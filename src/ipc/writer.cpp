#include "ipc/writer.h"

#include <algorithm>

namespace kv::ipc {

const Error kResponseTooLarge = Error::sentinel("resposta IPC acima do limite");

namespace {
const Error kBadTerminalData("dados de terminal inválidos");
const Error kBadRectangle("retângulo gráfico inválido");
constexpr std::size_t kHeader = 5;

void putHeader(std::string& frame, uint8_t kind) {
  const auto length = static_cast<uint32_t>(frame.size() - kHeader + 1);
  frame[0] = static_cast<char>(length >> 24);
  frame[1] = static_cast<char>(length >> 16);
  frame[2] = static_cast<char>(length >> 8);
  frame[3] = static_cast<char>(length);
  frame[4] = static_cast<char>(kind);
}

void put16(std::string& s, int v) {
  s.push_back(static_cast<char>((v >> 8) & 0xff));
  s.push_back(static_cast<char>(v & 0xff));
}
}  // namespace

Status Writer::send(const ConstBuffer* parts, std::size_t n) {
  std::lock_guard lock(mu_);
  std::size_t written = 0;
  auto st = writeAllv(out_, parts, n, &written);
  // A failure before the header is complete is a header failure.
  if (!st.ok() && written < kHeader) return Error::wrap("cabeçalho IPC", st.error());
  return st;
}

Status Writer::jsonText(std::string_view encoded) {
  if (encoded.size() > kMaxControlPayload) return kResponseTooLarge;
  std::string frame(kHeader, '\0');
  frame.append(encoded);
  putHeader(frame, kControl);
  return send(frame);
}

Status Writer::json(const json::Value& value) {
  std::string frame(kHeader, '\0');
  KV_TRY(json::encodeTo(frame, value));
  if (frame.size() - kHeader > kMaxControlPayload) return kResponseTooLarge;
  putHeader(frame, kControl);
  return send(frame);
}

Status Writer::bytes(std::string_view session, std::string_view data) {
  if (!validSessionID(session) || data.size() > kMaxTerminalPayload - kSessionIDLen) return kBadTerminalData;
  // The data goes out straight from the caller's buffer (gathered with the header), so it is
  // never copied; the caller may reuse it once the call returns.
  std::string head(kHeader, '\0');
  head.append(session);
  const auto length = static_cast<uint32_t>(kSessionIDLen + data.size() + 1);
  head[0] = static_cast<char>(length >> 24);
  head[1] = static_cast<char>(length >> 16);
  head[2] = static_cast<char>(length >> 8);
  head[3] = static_cast<char>(length);
  head[4] = static_cast<char>(kTerminal);
  const ConstBuffer parts[] = {{head.data(), head.size()}, {data.data(), data.size()}};
  return send(parts, 2);
}

Status Writer::pixels(std::string_view session, int x, int y, int w, int h, std::string_view px) {
  constexpr int kMax = 8192;
  if (!validSessionID(session) || x < 0 || y < 0 || w <= 0 || w > kMax || h <= 0 || h > kMax ||
      x > kMax - w || y > kMax - h ||
      px.size() != static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4) {
    return kBadRectangle;
  }
  const std::size_t rowBytes = static_cast<std::size_t>(w) * 4;
  const int rowsPerFrame = static_cast<int>(kMaxTerminalPayload / rowBytes);
  std::size_t offset = 0;
  int remaining = h;
  // Like bytes(): each piece goes out straight from the caller's buffer behind its header.
  std::string head;
  head.reserve(kHeader + 44);
  while (remaining > 0) {
    const int n = std::min(rowsPerFrame, remaining);
    const std::size_t chunk = rowBytes * static_cast<std::size_t>(n);
    head.assign(kHeader, '\0');
    head.append(session);
    put16(head, x);
    put16(head, y);
    put16(head, w);
    put16(head, n);
    const auto length = static_cast<uint32_t>(head.size() - kHeader + chunk + 1);
    head[0] = static_cast<char>(length >> 24);
    head[1] = static_cast<char>(length >> 16);
    head[2] = static_cast<char>(length >> 8);
    head[3] = static_cast<char>(length);
    head[4] = static_cast<char>(kDesktop);
    const ConstBuffer parts[] = {{head.data(), head.size()}, {px.data() + offset, chunk}};
    KV_TRY(send(parts, 2));
    offset += chunk;
    y += n;
    remaining -= n;
  }
  return {};
}

}  // namespace kv::ipc
