// Frames between the front end and the core. Outgoing requests and terminal input are framed by
// the project's Writer into a buffer that is flushed without blocking, so a core busy writing to
// us can never deadlock against us writing to it. Incoming bytes are buffered and cut into whole
// frames with the core's own size rules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ipc/frame.h"
#include "ipc/writer.h"
#include "json/json.h"
#include "platform/wait/os_wait.h"
#include "util/result.h"
#include "util/secret.h"

namespace kv::cli {

// A control message from the core; members are looked up by their exact name (the last wins).
struct Message {
  json::Node node;

  const json::Node* get(std::string_view key) const;
  std::string str(std::string_view key) const;  // "" when absent or no string
  bool flag(std::string_view key) const;         // false when absent or no bool
  std::optional<int64_t> integer(std::string_view key) const;
  std::string event() const { return str("event"); }
};

// "mensagem de controle inválida" when the payload is no JSON object.
Result<Message> parseMessage(std::string_view payload);

// The node as a value to send or encode again (numbers keep their literal text, objects their
// members' order).
json::Value nodeValue(const json::Node& node);

// A random version-4 UUID in lower case.
std::string newSessionID();

class Channel {
 public:
  // Uses the two descriptors (non-blocking, owned by the caller).
  using Handle = platform::OsHandle;
  Channel(Handle toCore, Handle fromCore);
  ~Channel();  // zeroes the outgoing buffer, which may have held an answer to a prompt
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  Handle toCore() const { return toCore_; }
  Handle fromCore() const { return fromCore_; }

  // Queues {"version":1,"id":<new>,"op":op, members...} and returns the id.
  Result<std::string> request(std::string_view op, json::Message members);
  // Queues an "auth.respond": the answer, or "cancelled" when `answer` is null. The copies of the
  // answer made here are zeroed once they are written.
  Result<std::string> respond(std::string_view session, std::string_view challengeID, const Secret* answer);
  // Queues a terminal frame for `session`.
  Status input(std::string_view session, std::string_view bytes);
  // Queues a control message built by the caller, or a frame exactly as it came (the background
  // process passes frames between its clients and the core).
  Status send(const json::Value& value);
  void forward(uint8_t kind, std::string_view payload);

  std::size_t pending() const { return out_.size(); }
  // Writes as much of the queue as the pipe takes now. An error means the core is gone.
  Status flush();

  // Reads what the pipe holds now; kEOF once the core has closed its output.
  Status receive();
  // The next whole frame received, if any. A malformed frame is an error: the stream cannot be
  // resynchronised after it.
  Result<std::optional<ipc::Frame>> next();

 private:
  class Sink final : public ByteWriter {
   public:
    explicit Sink(std::string& out) : out_(out) {}
    Result<std::size_t> write(const void* buf, std::size_t n) override;
    Result<std::size_t> writev(const ConstBuffer* bufs, std::size_t n) override;

   private:
    std::string& out_;
  };

  std::string nextID();

  Handle toCore_, fromCore_;
  std::string out_;
  Sink sink_{out_};
  ipc::Writer writer_{sink_};
  std::string in_;
  std::size_t inPos_ = 0;
  std::size_t checkedAt_ = std::string::npos;  // where the header of a partial frame was checked
  uint64_t lastID_ = 0;
};

}  // namespace kv::cli
