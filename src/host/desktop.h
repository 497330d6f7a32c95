// The desktop side of a session: the record a "desktop.open" makes, its clipboard, and the state
// the main loop and the session's tasks share while the client runs.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "rfb/client.h"
#include "util/queue.h"
#include "util/secret.h"

namespace kv::host {

struct Session;

// The last remote clipboard text and the client that writes the remote clipboard.
struct DesktopClipboard {
  std::atomic<bool> sending{false};

  // Stores a text from the remote side, or nothing once the session has ended.
  void receive(const std::string& text);
  // Empties the value for good (the session ended).
  void clear();
  Secret value();
  void setWriter(std::shared_ptr<rfb::ClipboardSender> w);
  std::shared_ptr<rfb::ClipboardSender> writer();

 private:
  std::mutex mu_;  // guards the members below
  std::shared_ptr<rfb::ClipboardSender> writer_;
  Secret value_;
  bool closed_ = false;
};

using DesktopRecord = std::array<uint8_t, 6>;

struct DesktopSession {
  std::string rdpResolution;
  bool vncTLS = false;
  std::shared_ptr<DesktopClipboard> clipboard;
  bool allowNone = false;
  std::shared_ptr<Session> route;  // the SSH session that carries the desktop; null when direct
  BoundedQueue<DesktopRecord> input{256};
  std::atomic<bool> active{false};
  std::atomic<uint32_t> dimensions{0};  // width << 16 | height
};

}  // namespace kv::host
