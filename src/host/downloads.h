// A resumable download the host keeps between its transfers: who may continue or drop it, and the
// partial data. Entries live in App::downloads_ under the host mutex.
#pragma once

#include <memory>
#include <string>

#include "files/resumable.h"
#include "store/profile.h"

namespace kv::host {

struct RetainedDownload {
  store::Profile profile;  // of the session that started it
  std::string keys;        // that connection's verified host keys
  std::string owner;       // the starting session's id: continuations name it, discards come from it
  std::string local;
  std::string remote;
  std::string running;  // the transfer id working on it; empty while paused
  std::shared_ptr<files::PartialDownload> data = std::make_shared<files::PartialDownload>();
  bool paused = false;   // the last stop was asked for by "files.cancel" with "pause"
  bool discard = false;  // to be dropped
};

}  // namespace kv::host
