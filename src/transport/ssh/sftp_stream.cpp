// ChannelStream.
#include "transport/ssh/sftp_stream.h"

namespace kv::transport::ssh {

// Adapts the channel's span calls to the pointer-and-length stream interface: reads pass on the
// channel's own result, while writes, whose channel calls are checked just for failure, report the
// full requested length.
Result<std::size_t> ChannelStream::read(void* buf, std::size_t n) {
  return channel_->read(std::span<char>(static_cast<char*>(buf), n));
}

Result<std::size_t> ChannelStream::write(const void* buf, std::size_t n) {
  KV_TRY(channel_->write(std::span<const char>(static_cast<const char*>(buf), n)));
  return n;
}

Result<std::size_t> ChannelStream::writev(const ConstBuffer* bufs, std::size_t n) {
  KV_TRY(channel_->writev(bufs, n));
  std::size_t total = 0;
  for (std::size_t i = 0; i < n; ++i) total += bufs[i].size;
  return total;
}

}  // namespace kv::transport::ssh
