// An emulated wide-area link between two network namespaces for the benchmarks: one tap device in
// each, and this process moving Ethernet frames between them with a fixed one-way delay, an
// optional bottleneck rate and a drop-tail queue in front of it. The kernel has no netem here, and
// a chain of general-purpose userspace switches added jitter (millisecond poll timeouts) and
// dropped bursts at their socket queues, so the measured ceiling wandered from run to run.
// Frames keep their order; the delay is held by an absolute high-resolution timer.
//
//   link_emulator NS_A TAP_A NS_B TAP_B DELAY_US RATE_MBIT QUEUE_KIB
//
// RATE_MBIT 0 means no bottleneck (then QUEUE_KIB bounds the frames held in the delay line).
// The taps exist while this process runs and vanish with it. It prints "ready" once both are
// there, runs until its standard input ends or SIGTERM/SIGINT, then prints per-direction counts
// (frames, bytes, queue drops) on standard error.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace {

// The header a tap with IFF_VNET_HDR puts before each frame (the kernel's header for it does not
// compile as C++). Host byte order.
struct VnetHeader {
  uint8_t flags;
  uint8_t gsoType;  // 0: a single frame
  uint16_t hdrLen;
  uint16_t gsoSize;
  uint16_t csumStart;
  uint16_t csumOffset;
};
static_assert(sizeof(VnetHeader) == 10);

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "link_emulator: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

uint64_t nowNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

// A tap device created inside the named network namespace (so it is born there and needs no move).
int openTap(const char* ns, const char* name) {
  const std::string path = std::string("/run/netns/") + ns;
  const int nsfd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (nsfd < 0) die("open " + path);
  if (::setns(nsfd, CLONE_NEWNET) != 0) die("setns " + path);
  ::close(nsfd);
  const int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) die("open /dev/net/tun");
  ifreq ifr{};
  // With the virtio header and segmentation offload the stacks hand over and take whole TCP
  // bursts (up to 64 KiB) as one frame, as a NIC with TSO and GRO would: per-frame costs in this
  // one thread would otherwise cap the link below a gigabit.
  ifr.ifr_flags = IFF_TAP | IFF_NO_PI | IFF_VNET_HDR;
  std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) die(std::string("create tap ") + name);
  int hdr = sizeof(VnetHeader);
  if (::ioctl(fd, TUNSETVNETHDRSZ, &hdr) != 0) die("TUNSETVNETHDRSZ");
  if (::ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6) != 0) die("TUNSETOFFLOAD");
  return fd;
}

struct Frame {
  uint64_t due;  // when it leaves the far end of the link
  std::vector<uint8_t> data;
};

// One direction of the link.
struct Direction {
  int in = -1, out = -1;
  std::deque<Frame> line;  // in departure order: the delay is fixed and the bottleneck is FIFO
  std::vector<std::vector<uint8_t>> spare;
  uint64_t busyUntil = 0;  // when the bottleneck finishes sending what it holds
  uint64_t held = 0;       // bytes in the line (for the unlimited-rate bound)
  uint64_t frames = 0, bytes = 0, drops = 0;
};

struct Params {
  uint64_t delayNs;
  uint64_t rateBitsPerSec;  // 0: no bottleneck
  uint64_t queueBytes;
};

// What a frame (virtio header first) costs on a wire of 1500-byte frames: a segmented burst repeats
// its headers in every segment, and Ethernet's preamble, gap and check sequence add 24 bytes each.
uint64_t wireBytes(const std::vector<uint8_t>& frame) {
  VnetHeader h{};
  std::memcpy(&h, frame.data(), sizeof h);
  const uint64_t len = frame.size() - sizeof h;
  uint64_t segments = 1, headers = 0;
  if (h.gsoType != 0 && h.gsoSize != 0 && h.hdrLen != 0 && len > h.hdrLen) {
    segments = (len - h.hdrLen + h.gsoSize - 1) / h.gsoSize;
    headers = h.hdrLen;
  }
  return len + (segments - 1) * headers + segments * 24;
}

void receive(Direction& d, const Params& p) {
  // A bounded batch per pass so that the other direction and the timer are served in between.
  for (int n = 0; n < 256; ++n) {
    std::vector<uint8_t> buf;
    if (!d.spare.empty()) {
      buf = std::move(d.spare.back());
      d.spare.pop_back();
    }
    buf.resize(sizeof(VnetHeader) + 65550);
    const ssize_t got = ::read(d.in, buf.data(), buf.size());
    if (got < 0) {
      d.spare.push_back(std::move(buf));
      if (errno == EAGAIN || errno == EINTR) return;
      die("read tap");
    }
    if (static_cast<size_t>(got) < sizeof(VnetHeader)) {
      d.spare.push_back(std::move(buf));
      continue;
    }
    buf.resize(static_cast<size_t>(got));
    if (buf.size() < 4096) {
      // Acknowledgements and small frames are held in buffers of their own size, so that a delay
      // line of thousands of them does not pin a 64 KiB buffer each.
      std::vector<uint8_t> small(buf.begin(), buf.end());
      d.spare.push_back(std::move(buf));
      buf = std::move(small);
    }
    const uint64_t t = nowNs();
    const uint64_t len = static_cast<uint64_t>(got);
    uint64_t due;
    if (p.rateBitsPerSec != 0) {
      const uint64_t start = d.busyUntil > t ? d.busyUntil : t;
      // Bytes still waiting for the bottleneck, as the queue a router would hold.
      const uint64_t backlog = (start - t) * p.rateBitsPerSec / 8 / 1000000000ULL;
      if (backlog + len > p.queueBytes) {
        ++d.drops;
        d.spare.push_back(std::move(buf));
        continue;
      }
      d.busyUntil = start + wireBytes(buf) * 8 * 1000000000ULL / p.rateBitsPerSec;
      due = d.busyUntil + p.delayNs;
    } else {
      if (d.held + len > p.queueBytes) {
        ++d.drops;
        d.spare.push_back(std::move(buf));
        continue;
      }
      due = t + p.delayNs;
    }
    d.held += len;
    d.line.push_back(Frame{due, std::move(buf)});
  }
}

void deliver(Direction& d, uint64_t now) {
  while (!d.line.empty() && d.line.front().due <= now) {
    Frame& f = d.line.front();
    // A tap write does not block; the receiving stack drops on its own if it must, as a NIC would.
    if (::write(d.out, f.data.data(), f.data.size()) < 0 && errno != EAGAIN && errno != ENOBUFS) die("write tap");
    ++d.frames;
    d.bytes += f.data.size();
    d.held -= f.data.size();
    if (f.data.capacity() >= 65536) d.spare.push_back(std::move(f.data));
    d.line.pop_front();
  }
}

uint64_t parse(const char* s, const char* what) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(s, &end, 10);
  if (errno != 0 || end == s || *end != '\0') {
    std::fprintf(stderr, "link_emulator: %s must be a number\n", what);
    std::exit(2);
  }
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8) {
    std::fprintf(stderr, "usage: %s NS_A TAP_A NS_B TAP_B DELAY_US RATE_MBIT QUEUE_KIB\n", argv[0]);
    return 2;
  }
  const Params p{parse(argv[5], "DELAY_US") * 1000ULL, parse(argv[6], "RATE_MBIT") * 1000000ULL,
                 parse(argv[7], "QUEUE_KIB") * 1024ULL};
  // Wake-ups as close to the deadline as the timer allows.
  ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);

  const int a = openTap(argv[1], argv[2]);
  const int b = openTap(argv[3], argv[4]);
  Direction ab, ba;
  ab.in = a, ab.out = b;
  ba.in = b, ba.out = a;

  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGTERM);
  sigaddset(&mask, SIGINT);
  if (::sigprocmask(SIG_BLOCK, &mask, nullptr) != 0) die("sigprocmask");
  const int sfd = ::signalfd(-1, &mask, SFD_CLOEXEC);
  const int tfd = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (sfd < 0 || tfd < 0 || ep < 0) die("event descriptors");
  const int watch[] = {a, b, tfd, sfd, STDIN_FILENO};
  for (const int fd : watch) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    if (::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0) die("epoll_ctl");
  }
  std::printf("ready\n");
  std::fflush(stdout);

  bool running = true;
  uint64_t armed = 0;
  while (running) {
    epoll_event evs[8];
    const int n = ::epoll_wait(ep, evs, 8, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      die("epoll_wait");
    }
    for (int i = 0; i < n; ++i) {
      const int fd = evs[i].data.fd;
      if (fd == a) {
        receive(ab, p);
      } else if (fd == b) {
        receive(ba, p);
      } else if (fd == tfd) {
        uint64_t ticks;
        (void)!::read(tfd, &ticks, sizeof ticks);
        armed = 0;
      } else if (fd == sfd) {
        running = false;
      } else {
        char c[256];
        const ssize_t got = ::read(STDIN_FILENO, c, sizeof c);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) running = false;
      }
    }
    const uint64_t now = nowNs();
    deliver(ab, now);
    deliver(ba, now);
    uint64_t next = 0;
    for (const Direction* d : {&ab, &ba}) {
      if (!d->line.empty() && (next == 0 || d->line.front().due < next)) next = d->line.front().due;
    }
    if (next != armed) {
      itimerspec its{};
      its.it_value.tv_sec = static_cast<time_t>(next / 1000000000ULL);
      its.it_value.tv_nsec = static_cast<long>(next % 1000000000ULL);
      if (next == 0) its.it_value.tv_nsec = 0;  // disarm
      if (::timerfd_settime(tfd, TFD_TIMER_ABSTIME, &its, nullptr) != 0) die("timerfd_settime");
      armed = next;
    }
  }
  for (const auto& [name, d] : {std::pair{"a->b", &ab}, std::pair{"b->a", &ba}}) {
    std::fprintf(stderr, "%s frames %llu bytes %llu drops %llu\n", name, static_cast<unsigned long long>(d->frames),
                 static_cast<unsigned long long>(d->bytes), static_cast<unsigned long long>(d->drops));
  }
  return 0;
}
