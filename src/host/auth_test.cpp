/*
 * Drives an authentication question from both ends: one thread blocks in App::ask while the test
 * reads the event from an in-memory writer and answers through App::handle, as a front end would.
 * Each case builds a fresh Fixture and takes the challengeID for its reply out of the event.
 * Frames come out in the order they were written, so a test has to read one before it can see the
 * next.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>

#include "host/app.h"
#include "host/session.h"

namespace kv::host {
namespace {

using namespace std::chrono_literals;

// Collects the frames the host writes and lets a test wait for a control message.
class Capture final : public ByteWriter {
 public:
  // Locked because ask writes from its own thread while the test reads; the whole buffer is taken,
  // so a short write does not occur.
  Result<std::size_t> write(const void* buf, std::size_t n) override {
    std::lock_guard lock(mu_);
    data_.append(static_cast<const char*>(buf), n);
    cv_.notify_all();
    return n;
  }

  // The next control frame's JSON text, or "" after 5 s.
  std::string next() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (data_.size() >= 5) {
        // The cast through unsigned char keeps bytes above 127 from being sign-extended into the
        // length.
        auto u = [&](std::size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(data_[i])); };
        // The big-endian length counts one byte ahead of the text as well as the text. For "{}" it
        // is 3: the frame takes 4 + 3 = 7 bytes, and the text is the 2 bytes from offset 5.
        uint32_t len = (u(0) << 24) | (u(1) << 16) | (u(2) << 8) | u(3);
        if (data_.size() >= 4 + len) {
          std::string payload = data_.substr(5, len - 1);
          data_.erase(0, 4 + len);
          return payload;
        }
      }
      if (!cv_.wait_for(lock, 5s, [&] { return data_.size() >= 5; })) return "";
      // A header whose body is still incomplete satisfies the wait above at once; this pause frees
      // the lock for the writer and keeps the loop from spinning.
      if (cv_.wait_for(lock, 10ms, [] { return false; })) {
      }
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string data_;
};

std::string member(const std::string& json, const std::string& key) {
  auto node = json::parse(json);
  if (!node) return "";
  for (const auto& [k, v] : node->members) {
    if (k == key) return v.string;
  }
  return "";
}

// Member order matters: the writer refers to out, the app to the writer, and the session takes the
// app's context. The session is not registered in the app, since ask receives it directly.
struct Fixture {
  Capture out;
  ipc::Writer writer{out};
  App app{Context::background(), writer, nullptr, policy::Policy()};
  std::shared_ptr<Session> session =
      std::make_shared<Session>(app.ctx(), "11111111-2222-4333-8444-555555555555", store::Profile{});

  // Starts an ask on another thread; returns its future and the "auth" event it sent.
  std::pair<std::future<Result<Secret>>, std::string> ask(ContextPtr ctx = nullptr) {
    if (!ctx) ctx = session->ctx;
    auto f = std::async(std::launch::async, [this, ctx] {
      transport::Challenge ch{"password", "Senha:", "server:22", "ana", "", false};
      return app.ask(*session, *ctx, ch);
    });
    // ask registers the question before sending its event, so once the event is read a reply
    // cannot come too early.
    return {std::move(f), out.next()};
  }

  // The extra text is spliced in after the challengeID, so it must be empty or start with a comma.
  std::string respond(const std::string& challenge, const std::string& extra) {
    auto req = decodeRequest(R"({"version":1,"id":"r","op":"auth.respond","challengeID":")" + challenge + "\"" +
                             extra + "}");
    EXPECT_TRUE(req.ok());
    app.handle(std::move(*req));
    return out.next();
  }
};

TEST(Auth, EventCarriesTheChallenge) {
  Fixture fx;
  auto [answer, event] = fx.ask();
  const std::string id = member(event, "challengeID");
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(event, R"({"challengeID":")" + id +
                       R"(","echo":false,"event":"auth","fingerprint":"","host":"server:22","kind":"password",)"
                       R"("prompt":"Senha:","session":"11111111-2222-4333-8444-555555555555","user":"ana","version":1})");
  EXPECT_EQ(fx.respond(id, R"(,"answer":"s3cr3t")"), R"({"event":"result","id":"r","version":1})");
  auto got = answer.get();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->view(), "s3cr3t");
  // A second answer finds nothing.
  EXPECT_EQ(member(fx.respond(id, R"(,"answer":"again")"), "message"), "solicitação de autenticação inválida ou expirada");
}

TEST(Auth, AnswerForAnotherSessionLeavesTheQuestionPending) {
  Fixture fx;
  auto [answer, event] = fx.ask();
  const std::string id = member(event, "challengeID");
  EXPECT_EQ(member(fx.respond(id, R"(,"session":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee","answer":"x")"), "message"),
            "solicitação de autenticação inválida ou expirada");
  // Still waiting after 50 ms: the mismatched reply neither reached the asker nor ended the
  // question.
  EXPECT_EQ(answer.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(member(fx.respond(id, R"(,"session":"11111111-2222-4333-8444-555555555555","answer":"y")"), "event"),
            "result");
  EXPECT_EQ(answer.get()->view(), "y");
}

TEST(Auth, WaysOutOfTheWait) {
  {
    Fixture fx;
    auto [answer, event] = fx.ask();
    fx.respond(member(event, "challengeID"), R"(,"cancelled":true)");
    auto got = answer.get();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), "autenticação cancelada");
  }
  {
    Fixture fx;
    auto [answer, event] = fx.ask();
    fx.session->cancel();
    auto got = answer.get();
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().is(kCanceled));
    // The question is already gone when the late answer arrives, because ask erases its entry on
    // the way out.
    EXPECT_EQ(member(fx.respond(member(event, "challengeID"), R"(,"answer":"late")"), "message"),
              "solicitação de autenticação inválida ou expirada");
  }
  {
    Fixture fx;
    // Only the caller's context expires here; the session's stays live, so ask reports the
    // deadline and not a cancellation.
    auto [ctx, cancel] = Context::withTimeout(fx.session->ctx, 50ms);
    auto [answer, event] = fx.ask(ctx);
    auto got = answer.get();
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().is(kDeadlineExceeded));
    cancel();
  }
}

}  // namespace
}  // namespace kv::host
