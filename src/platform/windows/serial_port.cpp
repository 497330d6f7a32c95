// Windows COM port: a handle opened for overlapped I/O without sharing, configured with a DCB that
// is written and read back, with fixed time-outs (reads return what is buffered or wait 250 ms for
// the first byte; writes give up after 5 s). Each transfer has its own event and OVERLAPPED, so a
// read and a write run at once; `mu_` makes checking the handle and starting a transfer one step
// with respect to close(), which cancels what is in flight and waits for it before the handle goes.
#include "platform/serial_port.h"

#include <windows.h>

#include <condition_variable>
#include <mutex>
#include <string>

namespace kv::platform {
namespace {

// Asks for the length first, then converts into a string of that size. Empty input leaves early
// because MultiByteToWideChar fails on a length of zero.
std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

// Takes a length rather than relying on a terminator: winError() shortens its buffer by count
// alone.
std::string narrow(const wchar_t* s, std::size_t len) {
  if (len == 0) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, s, static_cast<int>(len), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, s, static_cast<int>(len), out.data(), n, nullptr, nullptr);
  return out;
}

// Trims the line break and full stop that system messages end with, so the text can sit inside a
// longer one: "Access is denied.\r\n" is 19 characters and is cut to 16, giving "open COM3: Access
// is denied".
Error winError(std::string_view what, DWORD code) {
  wchar_t buf[512];
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, buf,
                             static_cast<DWORD>(std::size(buf)), nullptr);
  while (n > 0 && (buf[n - 1] == L'\r' || buf[n - 1] == L'\n' || buf[n - 1] == L' ' || buf[n - 1] == L'.')) --n;
  std::string text = n > 0 ? narrow(buf, n) : "Windows error " + std::to_string(code);
  return Error(std::string(what) + ": " + text);
}

// An event handle closed on every way out.
class Event {
 public:
  // Manual reset, so a completion stays signalled until the wait in transfer() sees it, however
  // late that wait begins.
  Event() : h_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~Event() {
    if (h_ != nullptr) ::CloseHandle(h_);
  }
  // Two copies would close the same handle twice.
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

// Unpacks the flags word into the bit-fields of a DCB. Starting from zero keeps the fields not
// assigned here, the reserved ones among them, at zero.
DCB toDCB(const SerialDCB& d) {
  DCB dcb{};
  dcb.DCBlength = sizeof(DCB);
  dcb.BaudRate = d.BaudRate;
  dcb.fBinary = (d.flags & kDcbBinary) != 0;
  dcb.fParity = (d.flags & kDcbParity) != 0;
  dcb.fOutxCtsFlow = (d.flags & kDcbOutxCtsFlow) != 0;
  dcb.fOutxDsrFlow = (d.flags & kDcbOutxDsrFlow) != 0;
  // DTR control, like RTS control below, is a two-bit value and not a switch, so it is shifted
  // down and masked: a field holding 2 arrives as 2, where a != 0 test would turn it into 1.
  dcb.fDtrControl = (d.flags >> kDcbDtrControlShift) & 3u;
  dcb.fDsrSensitivity = (d.flags & kDcbDsrSensitivity) != 0;
  dcb.fTXContinueOnXoff = (d.flags & kDcbTXContinueOnXoff) != 0;
  dcb.fOutX = (d.flags & kDcbOutX) != 0;
  dcb.fInX = (d.flags & kDcbInX) != 0;
  dcb.fErrorChar = (d.flags & kDcbErrorChar) != 0;
  dcb.fNull = (d.flags & kDcbNull) != 0;
  dcb.fRtsControl = (d.flags >> kDcbRtsControlShift) & 3u;
  dcb.fAbortOnError = (d.flags & kDcbAbortOnError) != 0;
  dcb.XonLim = d.XonLim;
  dcb.XoffLim = d.XoffLim;
  dcb.ByteSize = d.ByteSize;
  dcb.Parity = d.Parity;
  dcb.StopBits = d.StopBits;
  dcb.XonChar = d.XonChar;
  dcb.XoffChar = d.XoffChar;
  dcb.ErrorChar = d.ErrorChar;
  dcb.EofChar = d.EofChar;
  dcb.EvtChar = d.EvtChar;
  return dcb;
}

// The reverse of toDCB(), so that the settings read back from the driver can be compared with the
// requested ones in the same form. A flag added to one function has to be added to the other.
SerialDCB fromDCB(const DCB& dcb) {
  SerialDCB d;
  d.DCBlength = dcb.DCBlength;
  d.BaudRate = dcb.BaudRate;
  uint32_t f = 0;
  if (dcb.fBinary) f |= kDcbBinary;
  if (dcb.fParity) f |= kDcbParity;
  if (dcb.fOutxCtsFlow) f |= kDcbOutxCtsFlow;
  if (dcb.fOutxDsrFlow) f |= kDcbOutxDsrFlow;
  f |= static_cast<uint32_t>(dcb.fDtrControl) << kDcbDtrControlShift;
  if (dcb.fDsrSensitivity) f |= kDcbDsrSensitivity;
  if (dcb.fTXContinueOnXoff) f |= kDcbTXContinueOnXoff;
  if (dcb.fOutX) f |= kDcbOutX;
  if (dcb.fInX) f |= kDcbInX;
  if (dcb.fErrorChar) f |= kDcbErrorChar;
  if (dcb.fNull) f |= kDcbNull;
  f |= static_cast<uint32_t>(dcb.fRtsControl) << kDcbRtsControlShift;
  if (dcb.fAbortOnError) f |= kDcbAbortOnError;
  d.flags = f;
  d.XonLim = dcb.XonLim;
  d.XoffLim = dcb.XoffLim;
  d.ByteSize = dcb.ByteSize;
  d.Parity = dcb.Parity;
  d.StopBits = dcb.StopBits;
  d.XonChar = dcb.XonChar;
  d.XoffChar = dcb.XoffChar;
  d.ErrorChar = dcb.ErrorChar;
  d.EofChar = dcb.EofChar;
  d.EvtChar = dcb.EvtChar;
  return d;
}

class WindowsSerialPort final : public SerialPort {
 public:
  WindowsSerialPort(HANDLE handle, std::string name, SerialDCB dcb)
      : handle_(handle), name_(std::move(name)), dcb_(dcb) {}
  ~WindowsSerialPort() override { (void)close(); }

  // Counts itself in pending_ and then works on a copy of the handle without holding mu_. close()
  // can still mark the port as closing meanwhile, but waits for done() before it closes the
  // handle.
  Status configure() override {
    HANDLE h;
    {
      std::lock_guard lock(mu_);
      // Both tests are needed: while close() waits for pending calls, handle_ is still set and
      // just closing_ tells that the port is going away.
      if (handle_ == nullptr || closing_) return kSerialClosed;
      h = handle_;
      ++pending_;
    }
    Status st = configureHandle(h);
    done();
    return st;
  }

  Result<std::size_t> read(std::span<char> buf) override { return transfer(false, buf.data(), buf.size()); }

  Result<std::size_t> write(std::span<const char> data) override {
    return transfer(true, const_cast<char*>(data.data()), data.size());
  }

  // Calling it again after the port has closed returns ok, which the destructor relies on after an
  // explicit close().
  Status close() override {
    std::unique_lock lock(mu_);
    if (handle_ == nullptr) return okStatus();
    // Set before the cancel, so nothing new starts after it. Transfers are started under mu_, so
    // one that is already counted has been issued and the cancel can reach it. The wait releases
    // mu_, which done() needs.
    closing_ = true;
    ::CancelIoEx(handle_, nullptr);
    idle_.wait(lock, [this] { return pending_ == 0; });
    const BOOL closed = ::CloseHandle(handle_);
    const DWORD err = ::GetLastError();
    handle_ = nullptr;
    if (!closed) return winError("close " + name_, err);
    return okStatus();
  }

 private:
  Status configureHandle(HANDLE h) {
    DCB set = toDCB(dcb_);
    if (!::SetCommState(h, &set)) return winError("SetCommState", ::GetLastError());
    DCB got{};
    got.DCBlength = sizeof(DCB);
    if (!::GetCommState(h, &got)) return winError("GetCommState", ::GetLastError());
    // SetCommState can succeed although the driver kept other values, so success is judged by what
    // was read back.
    if (!dcbKept(dcb_, fromDCB(got))) return kSerialRefused;
    COMMTIMEOUTS t{};
    // With MAXDWORD in these two fields, a read that finds nothing within the constant succeeds
    // with 0 bytes. Zero therefore means an idle line, not the end of input.
    t.ReadIntervalTimeout = MAXDWORD;
    t.ReadTotalTimeoutMultiplier = MAXDWORD;
    t.ReadTotalTimeoutConstant = kSerialReadIdleMs;
    t.WriteTotalTimeoutMultiplier = 0;
    t.WriteTotalTimeoutConstant = kSerialWriteLimitMs;
    if (!::SetCommTimeouts(h, &t)) return winError("SetCommTimeouts", ::GetLastError());
    return okStatus();
  }

  // Notifies while still holding mu_: once it is released with the count at zero, close() may
  // return and the port be destroyed, idle_ included.
  void done() {
    std::lock_guard lock(mu_);
    if (--pending_ == 0) idle_.notify_all();
  }

  // The event and OVERLAPPED live on this stack frame, so a started transfer has to be waited for
  // before returning.
  Result<std::size_t> transfer(bool out, char* buf, std::size_t size) {
    if (size == 0) return std::size_t{0};
    // A larger buffer is cut to what a DWORD holds; the caller continues from the returned count.
    const DWORD n = size > MAXDWORD ? MAXDWORD : static_cast<DWORD>(size);
    Event event;
    if (event.get() == nullptr) return winError("CreateEvent", ::GetLastError());
    OVERLAPPED ov{};
    ov.hEvent = event.get();
    HANDLE h;
    BOOL started;
    DWORD startErr;
    {
      std::lock_guard lock(mu_);
      if (handle_ == nullptr || closing_) return kSerialClosed;
      h = handle_;
      ++pending_;
      started = out ? ::WriteFile(h, buf, n, nullptr, &ov) : ::ReadFile(h, buf, n, nullptr, &ov);
      // Taken before the lock is released, as later calls may overwrite the thread's last error.
      startErr = ::GetLastError();
    }
    // Runs done() on every return below, after the result has been built, so the handle stays open
    // through GetOverlappedResult.
    struct Uncount {
      WindowsSerialPort& port;
      ~Uncount() { port.done(); }
    } uncount{*this};
    if (!started && startErr != ERROR_IO_PENDING) return winError(out ? "WriteFile" : "ReadFile", startErr);
    DWORD count = 0;
    if (!::GetOverlappedResult(h, &ov, &count, TRUE)) {
      const DWORD err = ::GetLastError();
      // What close() cancels ends with this code and is reported like a call that came too late to
      // start.
      if (err == ERROR_OPERATION_ABORTED) return kSerialClosed;
      return winError(out ? "WriteFile" : "ReadFile", err);
    }
    return static_cast<std::size_t>(count);
  }

  HANDLE handle_;  // guarded by mu_; nullptr after close
  const std::string name_;
  const SerialDCB dcb_;
  std::mutex mu_;
  std::condition_variable idle_;
  // configure() counts here as well, since it too uses the handle outside the lock.
  int pending_ = 0;       // transfers in flight, guarded by mu_
  bool closing_ = false;  // guarded by mu_
};

}  // namespace

// Checks the name and mode before touching the device. The port comes back with its DCB merely
// stored; nothing is applied until configure() is called.
Result<std::unique_ptr<SerialPort>> openSerialPort(const std::string& name, const SerialMode& mode, SerialFlow flow) {
  auto device = comDevice(name);
  if (!device.ok()) return device.error();
  auto dcb = serialDCB(mode, flow);
  if (!dcb.ok()) return dcb.error();
  HANDLE h = ::CreateFileW(widen(*device).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr);
  if (h == INVALID_HANDLE_VALUE) return winError("open " + name, ::GetLastError());
  return std::unique_ptr<SerialPort>(std::make_unique<WindowsSerialPort>(h, name, *dcb));
}

}  // namespace kv::platform
