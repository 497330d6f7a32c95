// Writer: the one output path of the core. Every frame is written whole under one mutex, so frames
// from many tasks never interleave; a slow reader of the output slows the writers (back-pressure).
#pragma once

#include <cstdint>
#include <mutex>
#include <string_view>

#include "ipc/frame.h"
#include "json/json.h"
#include "util/result.h"

namespace kv::ipc {

// "resposta IPC acima do limite": a JSON message over 4 MiB; nothing was written.
extern const Error kResponseTooLarge;

class Writer {
 public:
  explicit Writer(ByteWriter& out) : out_(out) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Sends `value` as a kind-1 frame, unless its encoding exceeds 4 MiB (kResponseTooLarge).
  Status json(const json::Value& value);
  // Sends already-encoded JSON as a kind-1 frame (same size rule).
  Status jsonText(std::string_view encoded);
  // Sends a kind-2 frame: the id, then `data`. "dados de terminal inválidos" when the id is invalid
  // or the payload would pass 1 MiB.
  Status bytes(std::string_view session, std::string_view data);
  // Sends a rectangle of BGRA pixels as kind-3 frames of whole rows, at most 1 MiB of pixels each.
  // "retângulo gráfico inválido" for bad arguments; stops at the first send error.
  Status pixels(std::string_view session, int x, int y, int w, int h, std::string_view pixels);

 private:
  // Writes one whole frame: the parts in order, the first holding at least the 5 header bytes.
  Status send(const ConstBuffer* parts, std::size_t n);
  Status send(const std::string& frame) {
    ConstBuffer b{frame.data(), frame.size()};
    return send(&b, 1);
  }

  std::mutex mu_;
  ByteWriter& out_;
};

}  // namespace kv::ipc
