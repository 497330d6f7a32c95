// Reads a file in 16 KiB pieces and sends each as a terminal frame through the core's Writer to
// standard output: the path terminal output takes from a session to the front end.
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "ipc/writer.h"

namespace {
class FdWriter final : public kv::ByteWriter {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  kv::Result<std::size_t> write(const void* buf, std::size_t n) override {
    for (;;) {
      ssize_t r = ::write(fd_, buf, n);
      if (r >= 0) return static_cast<std::size_t>(r);
      if (errno != EINTR) return kv::Error("write failed");
    }
  }
  kv::Result<std::size_t> writev(const kv::ConstBuffer* bufs, std::size_t n) override {
    iovec iov[8];
    int count = 0;
    for (std::size_t i = 0; i < n && count < 8; ++i) iov[count++] = {const_cast<void*>(bufs[i].data), bufs[i].size};
    for (;;) {
      ssize_t r = ::writev(fd_, iov, count);
      if (r >= 0) return static_cast<std::size_t>(r);
      if (errno != EINTR) return kv::Error("write failed");
    }
  }

 private:
  int fd_;
};
}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
  int in = ::open(argv[1], O_RDONLY);
  if (in < 0) return 1;
  FdWriter out(1);
  kv::ipc::Writer writer(out);
  const std::string id = "0123abcd-4567-89ab-cdef-0123456789ab";
  std::string buf(16384, '\0');
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!writer.bytes(id, std::string_view(buf.data(), static_cast<std::size_t>(n))).ok()) return 1;
  }
  return 0;
}
