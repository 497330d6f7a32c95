// request: one decoded control message. Every member is optional on the wire; absent members keep
// their zero value, except offset, limit and mode, which tell absent from 0.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/profile.h"
#include "transport/metrics.h"
#include "util/result.h"
#include "util/secret.h"

namespace kv::host {

struct Session;

// The object under "s3" of a control request.
struct CloudRequest {
  std::string region;
  std::string accessKey;
  Secret secretKey;
  Secret sessionToken;
  bool allowUpload = false;
  std::string bucket;
  std::string key;
  std::string token;
};

struct Request {
  bool vncTLS = false;
  bool desktopClipboard = false;
  std::string rdpResolution;
  CloudRequest cloud;  // "s3"
  std::string sshSession;
  bool allowNone = false;
  bool allowWSL = false;
  bool allowPlaintext = false;
  std::optional<std::string> settings;  // raw JSON value, byte for byte; nullopt when absent
  int64_t keepAliveSeconds = 0;
  std::vector<std::string> identityFiles;  // session.open: further SSH key files, tried in order
  int64_t version = 0;
  std::string id;
  std::string op;
  std::string session;
  store::Profile profile;
  std::vector<store::Profile> profiles;
  bool profilesSet = false;  // "profiles" held a list (possibly empty)
  std::optional<int64_t> offset;
  std::optional<int64_t> limit;
  std::string profileID;
  int64_t cols = 0;
  int64_t rows = 0;
  std::string challengeID;
  Secret answer;  // may hold a password
  bool cancelled = false;
  std::string path;
  std::string localPath;
  std::string remotePath;
  std::string newPath;
  std::optional<int64_t> mode;
  bool overwrite = false;
  std::string transferID;
  std::string resumeID;
  std::string resumeSession;
  bool pause = false;
  std::string editID;
  Secret text;  // editor text or clipboard text
  std::string bind;
  std::string target;
  std::string direction;
  std::string tunnelID;
  std::string monitorID;
  std::string diagnosticID;
  std::string diagnostic;
  std::string comparisonID;
  transport::Metrics metrics;

  // Not on the wire. For an op run as a task: the session `session` named when the request was
  // handled (null when none was open), looked up in order with the requests around it.
  bool sessionResolved = false;
  std::shared_ptr<Session> handledSession;
};

// Decodes a control frame's payload. Any failure (no JSON, not an object, a wrong type) is one
// error; the caller answers "controle JSON inválido".
Result<Request> decodeRequest(std::string_view payload);

}  // namespace kv::host
