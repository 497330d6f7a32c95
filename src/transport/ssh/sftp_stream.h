// ChannelStream: the byte stream the SFTP client runs over, an "sftp" subsystem channel.
#pragma once

#include <memory>

#include "sftp/stream.h"
#include "transport/ssh/channel.h"

namespace kv::transport::ssh {

class ChannelStream : public sftp::Stream {
 public:
  explicit ChannelStream(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
  ~ChannelStream() override { channel_->close(); }

  Result<std::size_t> read(void* buf, std::size_t n) override;
  Result<std::size_t> write(const void* buf, std::size_t n) override;
  Result<std::size_t> writev(const ConstBuffer* bufs, std::size_t n) override;
  void close() override { channel_->close(); }

 private:
  std::shared_ptr<Channel> channel_;
};

}  // namespace kv::transport::ssh
