// POSIX serial port: a terminal device under /dev opened without becoming our controlling
// terminal, held exclusively (TIOCEXCL against other users' opens, an flock against our own), set
// raw through termios2 (any speed via BOTHER) and read back. Transfers block in poll() on the port
// and a waker; close() wakes them, waits until none is in flight and only then releases the fd.
#include "platform/serial_port.h"

#include <asm/termbits.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "util/fdwait.h"

namespace kv::platform {

const Error kBadSerialDevice = Error::sentinel("informe um dispositivo serial válido, como /dev/ttyS0 ou /dev/ttyUSB0");

namespace {

Error sysError(const std::string& op, const std::string& path, int err) {
  return Error(op + " " + path + ": " + std::strerror(err));
}

// The line settings as termios2 flags; only the bits listed here are ours, the rest stay as the
// driver has them.
struct LineFlags {
  speed_t speed = 0;
  tcflag_t cflag = 0;  // under kCflagMask
  tcflag_t iflag = 0;  // under kIflagChecked
  SerialMode mode;
  SerialFlow flow = SerialFlow::kNone;
};

constexpr tcflag_t kCflagMask = CBAUD | (CBAUD << IBSHIFT) | CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS;
constexpr tcflag_t kCflagChecked = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS;
constexpr tcflag_t kIflagChecked = IXON | IXOFF;

Result<LineFlags> lineFlags(const SerialMode& mode, SerialFlow flow) {
  if (mode.baudRate < 1 || mode.baudRate > int64_t{UINT32_MAX}) return kSerialSpeedRange;
  LineFlags f;
  f.mode = mode;
  f.flow = flow;
  f.speed = static_cast<speed_t>(mode.baudRate);
  f.cflag = BOTHER | (BOTHER << IBSHIFT);
  switch (mode.dataBits) {
    case 5:
      f.cflag |= CS5;
      break;
    case 6:
      f.cflag |= CS6;
      break;
    case 7:
      f.cflag |= CS7;
      break;
    default:
      f.cflag |= CS8;
      break;
  }
  switch (mode.parity) {
    case SerialParity::kNone:
      break;
    case SerialParity::kOdd:
      f.cflag |= PARENB | PARODD;
      break;
    case SerialParity::kEven:
      f.cflag |= PARENB;
      break;
    case SerialParity::kMark:
      f.cflag |= PARENB | CMSPAR | PARODD;
      break;
    case SerialParity::kSpace:
      f.cflag |= PARENB | CMSPAR;
      break;
  }
  if (mode.stopBits == SerialStopBits::kTwo) f.cflag |= CSTOPB;
  if (flow == SerialFlow::kRtsCts) f.cflag |= CRTSCTS;
  if (flow == SerialFlow::kXonXoff) f.iflag = IXON | IXOFF;
  return f;
}

class PosixSerialPort final : public SerialPort {
 public:
  PosixSerialPort(UniqueFd fd, std::string path, LineFlags flags)
      : fd_(std::move(fd)), path_(std::move(path)), flags_(flags) {}
  ~PosixSerialPort() override { (void)close(); }

  bool ready() const { return waker_.ok(); }

  Status configure() override {
    Transfer t(*this);
    if (!t.started) return kSerialClosed;
    termios2 tio{};
    if (::ioctl(fd_.get(), TCGETS2, &tio) != 0) return sysError("configure", path_, errno);
    // Raw bytes both ways: no translation, no echo, no signals, reads driven by poll().
    tio.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF |
                                          IXANY | INPCK | IUCLC | IMAXBEL);
    tio.c_iflag |= flags_.iflag;
    if (flags_.mode.parity != SerialParity::kNone) tio.c_iflag |= INPCK;
    tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    tio.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    tio.c_cflag &= ~kCflagMask;
    tio.c_cflag |= flags_.cflag | CREAD | CLOCAL;
    tio.c_ispeed = flags_.speed;
    tio.c_ospeed = flags_.speed;
    tio.c_cc[VMIN] = 1;  // we poll; 1/0 is the usual raw line for whoever uses the port next
    tio.c_cc[VTIME] = 0;
    tio.c_cc[VSTART] = 0x11;
    tio.c_cc[VSTOP] = 0x13;
    if (::ioctl(fd_.get(), TCSETS2, &tio) != 0) return sysError("configure", path_, errno);

    termios2 got{};
    if (::ioctl(fd_.get(), TCGETS2, &got) != 0) return sysError("configure", path_, errno);
    const bool kept = got.c_ospeed == flags_.speed && (got.c_ispeed == flags_.speed || got.c_ispeed == 0) &&
                      (got.c_cflag & kCflagChecked) == (flags_.cflag & kCflagChecked) &&
                      (got.c_iflag & kIflagChecked) == flags_.iflag;
    if (!kept) return kSerialRefused;
    return modemLines();
  }

  Result<std::size_t> read(std::span<char> buf) override {
    Transfer t(*this);
    if (!t.started) return kSerialClosed;
    if (buf.empty()) return std::size_t{0};
    auto ready = waitFd(fd_.get(), false, &waker_, nullptr, kSerialReadIdleMs);
    if (!ready.ok()) return ready.error();
    if (*ready == Ready::kWoken) return kSerialClosed;
    if (*ready == Ready::kTimeout) return std::size_t{0};
    for (;;) {
      const ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0) return Error("read " + path_ + ": serial line hung up");
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::size_t{0};
      return sysError("read", path_, errno);
    }
  }

  Result<std::size_t> write(std::span<const char> data) override {
    Transfer t(*this);
    if (!t.started) return kSerialClosed;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSerialWriteLimitMs);
    std::size_t total = 0;
    while (total < data.size()) {
      const ssize_t n = ::write(fd_.get(), data.data() + total, data.size() - total);
      if (n > 0) {
        total += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        if (total > 0) return total;  // the next write reports the error
        return sysError("write", path_, errno);
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      auto ready = waitFd(fd_.get(), true, &waker_, nullptr, static_cast<int>(left.count()) + 1);
      if (!ready.ok()) {
        if (total > 0) return total;
        return ready.error();
      }
      if (*ready == Ready::kWoken) {
        if (total > 0) return total;
        return kSerialClosed;
      }
      if (*ready == Ready::kTimeout) break;
    }
    return total;
  }

  Status close() override {
    std::unique_lock lock(mu_);
    if (!fd_.valid()) return okStatus();
    closing_ = true;
    waker_.wake();
    idle_.wait(lock, [this] { return pending_ == 0; });
    (void)::ioctl(fd_.get(), TIOCNXCL);
    if (::close(fd_.release()) != 0) return sysError("close", path_, errno);
    return okStatus();
  }

 private:
  // Counts one transfer in flight for as long as it lives; `started` is false once the port is
  // closing, and then nothing may touch the fd.
  struct Transfer {
    explicit Transfer(PosixSerialPort& p) : port(p) {
      std::lock_guard lock(port.mu_);
      started = !port.closing_ && port.fd_.valid();
      if (started) ++port.pending_;
    }
    ~Transfer() {
      if (!started) return;
      std::lock_guard lock(port.mu_);
      if (--port.pending_ == 0) port.idle_.notify_all();
    }
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    PosixSerialPort& port;
    bool started = false;
  };

  // DTR and RTS (RTS belongs to the driver under RTS/CTS). A line we were asked to raise must read
  // back raised; lowering is best effort, since a line that does not exist is already low.
  Status modemLines() {
    int raise = 0, lower = 0;
    (flags_.mode.dtr ? raise : lower) |= TIOCM_DTR;
    if (flags_.flow != SerialFlow::kRtsCts) (flags_.mode.rts ? raise : lower) |= TIOCM_RTS;
    if (lower != 0) (void)::ioctl(fd_.get(), TIOCMBIC, &lower);
    if (raise == 0) return okStatus();
    int lines = 0;
    if (::ioctl(fd_.get(), TIOCMBIS, &raise) != 0 || ::ioctl(fd_.get(), TIOCMGET, &lines) != 0 ||
        (lines & raise) != raise) {
      return kSerialRefused;
    }
    return okStatus();
  }

  UniqueFd fd_;  // guarded by mu_ for close(); transfers use it while counted in pending_
  const std::string path_;
  const LineFlags flags_;
  Waker waker_;
  std::mutex mu_;
  std::condition_variable idle_;
  int pending_ = 0;       // guarded by mu_
  bool closing_ = false;  // guarded by mu_
};

}  // namespace

Result<std::string> serialDeviceFile(const std::string& name) {
  if (name.empty() || name.front() != '/') return kBadSerialDevice;
  char* resolved = ::realpath(name.c_str(), nullptr);
  if (resolved == nullptr) return sysError("open", name, errno);
  std::string path(resolved);
  std::free(resolved);
  struct stat st {};
  if (path.rfind("/dev/", 0) != 0 || ::stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return kBadSerialDevice;
  return path;
}

Result<std::unique_ptr<SerialPort>> openSerialPort(const std::string& name, const SerialMode& mode, SerialFlow flow) {
  auto path = serialDeviceFile(name);
  if (!path.ok()) return path.error();
  auto flags = lineFlags(mode, flow);
  if (!flags.ok()) return flags.error();
  UniqueFd fd(::open(path->c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return sysError("open", *path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISCHR(st.st_mode) || !::isatty(fd.get())) return kBadSerialDevice;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    const int err = errno == EWOULDBLOCK ? EBUSY : errno;
    return sysError("open", *path, err);
  }
  const int raw = fd.get();
  auto port = std::make_unique<PosixSerialPort>(std::move(fd), *path, *flags);
  if (!port->ready()) return Error("open " + *path + ": no wake-up descriptor");
  if (::ioctl(raw, TIOCEXCL) != 0) return sysError("open", *path, errno);  // the port's close clears it
  return std::unique_ptr<SerialPort>(std::move(port));
}

}  // namespace kv::platform
