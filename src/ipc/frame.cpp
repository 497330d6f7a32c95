#include "ipc/frame.h"

namespace kv::ipc {

namespace {
const Error kEmptyFrame("quadro IPC vazio");
const Error kBadControlSize("tamanho do controle IPC inválido");
const Error kBadTerminalSize("tamanho do terminal IPC inválido");
const Error kBadDesktopSize("tamanho de quadro gráfico inválido");
const Error kUnknownKind("tipo de quadro IPC desconhecido");
const Error kNoTerminalData("quadro não contém dados de terminal");
const Error kBadSessionID("identificador da sessão inválido");

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
}  // namespace

bool validSessionID(std::string_view text) {
  if (text.size() != kSessionIDLen) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return false;
    } else if (!isHex(text[i])) {
      return false;
    }
  }
  return true;
}

Result<Frame> read(ByteReader& in) {
  unsigned char header[5];
  KV_TRY(readFull(in, header, sizeof header));
  const uint32_t length = (uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) |
                          (uint32_t{header[2]} << 8) | uint32_t{header[3]};
  if (length == 0) return kEmptyFrame;
  const uint8_t kind = header[4];
  const std::size_t payloadLen = length - 1;
  switch (kind) {
    case kControl:
      if (payloadLen < 1 || payloadLen > kMaxControlPayload) return kBadControlSize;
      break;
    case kTerminal:
      if (payloadLen < kSessionIDLen || payloadLen > kMaxTerminalPayload) return kBadTerminalSize;
      break;
    case kDesktop:
      if (payloadLen < kSessionIDLen + 6 || payloadLen > kMaxDesktopPayload) return kBadDesktopSize;
      break;
    default:
      return kUnknownKind;
  }
  Frame f;
  f.kind = kind;
  auto st = readGrowing(in, f.payload, payloadLen);
  if (!st) {
    if (st.error().is(kEOF)) return kUnexpectedEOF;
    return st.error();
  }
  return f;
}

Result<Frame::TerminalData> Frame::terminalBytes() const {
  if (kind != kTerminal || payload.size() < kSessionIDLen) return kNoTerminalData;
  std::string_view p(payload);
  auto id = p.substr(0, kSessionIDLen);
  if (!validSessionID(id)) return kBadSessionID;
  return TerminalData{id, p.substr(kSessionIDLen)};
}

}  // namespace kv::ipc
