// The main loop: a reader task turns standard input into frames and hands them over through a
// queue of 32; the loop handles them one at a time in arrival order.
#include <mutex>
#include <optional>
#include <thread>

#include "host/app.h"
#include "util/once.h"
#include "util/queue.h"
#include "util/secret.h"

namespace kv::host {

namespace {
const Error kStalled("fila IPC sem progresso");
const Error kInvalidJSON("controle JSON inválido");
constexpr std::size_t kFrameQueue = 32;
constexpr auto kStallLimit = std::chrono::seconds(2);

// Holds the first error that stopped the reader.
class ErrorSlot {
 public:
  void put(const Error& e) {
    std::lock_guard lock(mu_);
    if (!err_) err_ = e;
  }
  std::optional<Error> take() {
    std::lock_guard lock(mu_);
    return std::exchange(err_, std::nullopt);
  }

 private:
  std::mutex mu_;
  std::optional<Error> err_;
};
}  // namespace

Status run(const ContextPtr& ctx, store::Store* store, ByteReader& in, ByteWriter& out,
           std::function<void()> closeStreams, policy::Policy policy) {
  ipc::Writer writer(out);
  App app(ctx, writer, store, std::move(policy));

  Once closeOnce;
  auto closeAll = [&] { closeOnce.call([&] { closeStreams(); }); };
  auto hook = app.ctx()->afterCancel(closeAll);

  BoundedQueue<ipc::Frame> frames(kFrameQueue);
  ErrorSlot errors;

  std::thread reader([&] {
    for (;;) {
      auto frame = ipc::read(in);
      if (!frame) {
        if (!app.ctx()->done() && !frame.error().is(kEOF)) errors.put(frame.error());
        app.cancel();
        return;
      }
      switch (frames.offer(std::move(*frame), kStallLimit, app.ctx().get())) {
        case BoundedQueue<ipc::Frame>::Offer::kAccepted:
          continue;
        case BoundedQueue<ipc::Frame>::Offer::kTimedOut:
          errors.put(kStalled);
          app.cancel();
          return;
        default:
          return;
      }
    }
  });

  while (!app.ctx()->done()) {
    auto frame = frames.pop(*app.ctx());
    if (!frame) break;
    switch (frame->kind) {
      case ipc::kTerminal:
        app.terminal(*frame);
        break;
      case ipc::kDesktop:
        app.desktopInput(frame->payload);
        break;
      default: {
        auto req = decodeRequest(frame->payload);
        // The text may hold a password or a key; the decoded request keeps its own copies.
        secureZero(frame->payload.data(), frame->payload.size());
        if (!req) {
          app.fail(kInvalidJSON, Request{});
        } else {
          app.handle(std::move(*req));
        }
      }
    }
  }

  auto err = errors.take();
  app.cancel();
  closeAll();
  app.shutdown();
  reader.join();
  app.ctx()->removeHook(hook);
  if (err) return *err;
  return {};
}

}  // namespace kv::host
