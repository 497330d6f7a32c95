// waitFd over real POSIX pipes: readiness, hang-up, errors, and wake-ups from a Waker or a Context.
#include "util/fdwait.h"

#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

namespace kv {
namespace {

using namespace std::chrono_literals;

// Upper limit for waits that an event should end: a lost wake-up then fails as kTimeout instead of
// hanging the test run.
constexpr int kLivenessMs = 20000;

struct Pipe {
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    r.reset(fds[0]);
    w.reset(fds[1]);
  }
  UniqueFd r, w;
};

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Unwraps the result. A failed one is recorded by the EXPECT first, so the kError returned in its
// place cannot make a test that expects kError pass.
Ready ready(Result<Ready> r) {
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
  return r.ok() ? *r : Ready::kError;
}

TEST(WaitFd, ReadableWritableAndTimeout) {
  Pipe p;
  Waker waker;
  ASSERT_TRUE(waker.ok());
  // A limit of 0 only looks at the current state, while the 10 ms wait below really blocks; both
  // must end in kTimeout on an empty pipe.
  EXPECT_EQ(ready(waitFd(p.r.get(), false, &waker, nullptr, 0)), Ready::kTimeout);
  EXPECT_EQ(ready(waitFd(p.r.get(), false, &waker, nullptr, 10)), Ready::kTimeout);
  EXPECT_EQ(ready(waitFd(p.w.get(), true, &waker, nullptr, kLivenessMs)), Ready::kWritable);
  ASSERT_EQ(::write(p.w.get(), "x", 1), 1);
  EXPECT_EQ(ready(waitFd(p.r.get(), false, &waker, nullptr, kLivenessMs)), Ready::kReadable);
  // The byte written above is still unread, so even a wait without limit returns at once.
  EXPECT_EQ(ready(waitFd(p.r.get(), false, nullptr, nullptr, -1)), Ready::kReadable);
}

TEST(WaitFd, HangUpAndErrors) {
  {
    Pipe p;
    p.w.reset();  // reader sees end of file
    EXPECT_EQ(ready(waitFd(p.r.get(), false, nullptr, nullptr, kLivenessMs)), Ready::kReadable);
  }
  {
    Pipe p;
    p.r.reset();  // writer's peer is gone
    EXPECT_EQ(ready(waitFd(p.w.get(), true, nullptr, nullptr, kLivenessMs)), Ready::kError);
  }
  {
    int closed;
    {
      Pipe p;
      // Only the number is kept; the Pipe closes the descriptor at the end of this block. The
      // assertion after it makes sure that the number has not been reused, which would make the
      // wait succeed.
      closed = p.r.get();
    }
    ASSERT_FALSE(isOpen(closed));
    auto r = waitFd(closed, false, nullptr, nullptr, kLivenessMs);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "poll: bad file descriptor");
  }
}

TEST(WaitFd, WakerWakesABlockedWait) {
  Pipe p;
  Waker waker;
  // The pause gives the main thread time to block. Should the wake come first, the descriptor is
  // already readable and the result is the same.
  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    waker.wake();
    // Two wakes, but one drain() below must clear both, or the wait after it would give kWoken and
    // not kReadable.
    waker.wake();
  });
  EXPECT_EQ(ready(waitFd(p.r.get(), false, &waker, nullptr, kLivenessMs)), Ready::kWoken);
  t.join();
  // Still woken until drained, even with data waiting: a stop request wins.
  ASSERT_EQ(::write(p.w.get(), "x", 1), 1);
  EXPECT_EQ(ready(waitFd(p.r.get(), false, &waker, nullptr, 0)), Ready::kWoken);
  waker.drain();
  EXPECT_EQ(ready(waitFd(p.r.get(), false, &waker, nullptr, 0)), Ready::kReadable);
  waker.drain();  // nothing pending: must not block
  // With no main fd and a drained waker nothing can become ready, so only the timeout is left.
  EXPECT_EQ(ready(waitFd(-1, false, &waker, nullptr, 0)), Ready::kTimeout);
}

TEST(WaitFd, ContextEndWakesABlockedWait) {
  Pipe p;
  auto [ctx, cancel] = Context::withCancel(Context::background());
  // The thread holds its own copy of the cancel function.
  std::thread t([&, cancel = cancel] {
    std::this_thread::sleep_for(10ms);
    cancel();
  });
  EXPECT_EQ(ready(waitFd(p.r.get(), false, nullptr, ctx.get(), kLivenessMs)), Ready::kWoken);
  t.join();
  EXPECT_TRUE(ctx->done());
  // Unlike a waker, an ended context cannot be drained: waitFd finds it done before polling, each
  // time.
  EXPECT_EQ(ready(waitFd(p.r.get(), false, nullptr, ctx.get(), kLivenessMs)), Ready::kWoken);
}

TEST(WaitFd, DeadlineWakesAWaitWithoutFd) {
  Waker waker;
  auto [ctx, cancel] = Context::withTimeout(Context::background(), 10ms);
  // Neither an fd nor the waker can end this wait, so kWoken has to come from the 10 ms deadline.
  // cancel() is called only after err() is read, which leaves the deadline as the sole cause.
  EXPECT_EQ(ready(waitFd(-1, false, &waker, ctx.get(), kLivenessMs)), Ready::kWoken);
  EXPECT_TRUE(ctx->err()->is(kDeadlineExceeded));
  cancel();
}

TEST(UniqueFd, ClosesOnResetDestructionAndMove) {
  Pipe p;
  // The raw numbers are kept because the owners below give them up, and isOpen() needs them to see
  // what was really closed.
  const int r = p.r.get(), w = p.w.get();
  UniqueFd moved(std::move(p.r));
  EXPECT_FALSE(p.r.valid());
  EXPECT_EQ(moved.get(), r);
  EXPECT_TRUE(isOpen(r));
  const int released = p.w.release();
  EXPECT_EQ(released, w);
  EXPECT_FALSE(p.w);
  EXPECT_TRUE(isOpen(w));
  {
    UniqueFd owner(released);
    // The move assignment first releases r from `moved`, then reset() closes w and stores r, so r
    // ends up with exactly one owner.
    owner = std::move(moved);  // closes w, takes r
    EXPECT_FALSE(isOpen(w));
    EXPECT_EQ(owner.get(), r);
  }
  EXPECT_FALSE(isOpen(r));
}

}  // namespace
}  // namespace kv
