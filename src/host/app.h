// The host: process-wide state of the core (`App`), the primitives every handler answers through
// (send, result, fail, spawn), the dispatcher and the main loop.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "host/request.h"
#include "ipc/frame.h"
#include "ipc/writer.h"
#include "json/json.h"
#include "policy/policy.h"
#include "rfb/client.h"
#include "transport/challenge.h"
#include "transport/config.h"
#include "transport/connection.h"
#include "util/queue.h"
#include "util/secret.h"
#include "util/context.h"
#include "util/io.h"
#include "util/waitgroup.h"

namespace kv::store {
class Store;
}
namespace kv::files {
class Editor;
}

namespace kv::host {

struct Session;
struct CloudSession;
struct DesktopSession;
struct RetainedDownload;

extern const Error kNoSession;  // "sessão inexistente ou encerrada"
extern const Error kAuthCancelled;  // "autenticação cancelada": the user cancelled a question

class App {
 public:
  // `store` may be null in tests that need no profile operations.
  App(const ContextPtr& parent, ipc::Writer& writer, store::Store* store, policy::Policy policy);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const ContextPtr& ctx() const { return ctx_; }
  void cancel() { cancel_(); }

  // Adds "version": 1 and writes the message. A size error is returned as is; any other failure
  // means the output is broken and cancels the host.
  Status send(json::Message message);
  // The reply to `req`: "id", "event": "result", "session" when the request named one. An answer
  // too large for a frame becomes the error reply "resposta IPC acima do limite".
  void result(json::Message message, const Request& req);
  void result(const Request& req) { result(json::Message{}, req); }
  // The error reply to `req`.
  void fail(const Error& err, const Request& req);
  // Runs `fn` as a task counted in the host's wait group.
  void spawn(std::function<void()> fn);

  // Called by the main loop only, one frame at a time.
  void handle(Request req);
  void terminal(const ipc::Frame& frame);
  void desktopInput(const std::string& payload);

  // Stops everything in order; called once when the main loop ends.
  void shutdown();

  // Policy checks before dispatch.
  bool denied(const Request& req);
  bool blockedSessionID(const std::string& id);

  // The open session named `id` ("sessão inexistente ou encerrada").
  Result<std::shared_ptr<Session>> findSession(const std::string& id);
  // The request's session and its attached connection.
  struct Ready {
    std::shared_ptr<Session> session;
    std::shared_ptr<transport::Connection> conn;
  };
  Result<Ready> ready(const Request& req);

  // Poses `challenge` to the front end for session `s` and waits for the answer.
  Result<Secret> ask(Session& s, Context& ctx, const transport::Challenge& challenge);

 private:
  using Handler = void (App::*)(Request&);
  struct Op {
    const char* name;
    Handler handler;  // nullptr: not built yet
    bool task;        // run the handler with spawn
  };
  static const Op kOps[];
  static const Op* findOp(const std::string& name);

  void hello(Request& req);
  void openSession(Request& req);
  // Replies to the open of `s`, registered, and starts its task.
  void startSession(const std::shared_ptr<Session>& s, Request& req);
  void closeSession(Request& req);
  void resizeTerminal(Request& req);
  void answer(Request& req);
  void runSession(const std::shared_ptr<Session>& s);
  transport::Config sessionConfig(Session& s);
  void sendState(const Session& s, const std::string& state, const std::string& message,
                 std::optional<bool> retryable);
  void listProfiles(Request& req);
  void saveProfile(Request& req);
  void deleteProfile(Request& req);
  void importProfiles(Request& req);
  void getWorkspace(Request& req);
  void saveWorkspace(Request& req);
  void listSerialPorts(Request& req);
  void handleFiles(Request& req);
  void compareFiles(Request& req);
  // The editor's ops other than "files.edit.open".
  void handleEdit(Request& req);
  Result<files::Editor> editor() const;
  std::shared_ptr<std::mutex> editLock(const std::string& editID);
  // The work of one inspection in the slot: its result members, or why it failed.
  Result<json::Message> inspect(Context& ctx, transport::Connection& conn, const Request& req);
  void startTransfer(Request& req);
  void cancelTransfer(Request& req);
  void discardDownload(Request& req);
  // The retained download a resumable "files.download" may work on, created for a new one or
  // claimed for a continuation; none when the request does not qualify. REQUIRES: mu_ held.
  std::shared_ptr<RetainedDownload> claimDownload(const std::string& keys, const Request& req,
                                                  const store::Profile& profile);
  // Replies to a resumable download's transfer and keeps or drops the download.
  void endResumable(const Request& req, const std::shared_ptr<RetainedDownload>& d, const Status& st);
  void closeRetainedDownloads();
  void startTunnel(Request& req);
  void stopTunnel(Request& req);
  void cloudRequest(Request& req);
  // Closes every cloud session (their running operations are cancelled); at shutdown.
  void closeClouds();
  // Desktop sessions.
  Result<store::Profile> prepareDesktop(const Request& req, std::shared_ptr<DesktopSession>& out);
  Result<std::shared_ptr<rfb::Client>> dialDesktop(const std::shared_ptr<Session>& s);
  Status runDesktop(const std::shared_ptr<Session>& s);
  Status sendDesktopSize(const Session& s, int w, int h);
  void clipboardOp(Request& req);
  void handleMonitor(Request& req);
  void handleDiagnostic(Request& req);

 public:
  // Closes every tunnel of the session, ignoring errors; called by the session's end.
  void closeSessionTunnels(const std::string& sessionID);

 private:

  bool featureBlocked(std::string_view feature) const;
  bool blockedChallenge(const std::string& challengeID);

  policy::Policy policy_;
  ContextPtr ctx_;
  CancelFunc cancel_;
  ipc::Writer& writer_;
  store::Store* store_;
  struct AuthReply {
    Secret answer;
    bool cancelled = false;
  };
  struct AuthPending {
    std::string session;
    ContextPtr sessionCtx;  // the asking session's: its end ends the question
    BoundedQueue<AuthReply> reply{1};
  };

  std::mutex mu_;  // guards the maps below; never held while sending or waiting for I/O
  std::map<std::string, std::shared_ptr<Session>> sessions_;
  // Ids held by an open that waits for the closed session of the same id to be gone: between that
  // session's removal and the waiting open taking the id, no other open may take it.
  std::set<std::string> reopenedIds_;
  std::map<std::string, std::shared_ptr<CloudSession>> clouds_;
  std::map<std::string, std::shared_ptr<AuthPending>> auth_;
  // A running transfer that has a transfer id: the session that started it and its cancel.
  struct ActiveTransfer {
    std::string session;
    CancelFunc cancel;
    std::shared_ptr<RetainedDownload> download;  // for a resumable download
  };
  std::map<std::string, ActiveTransfer> transfers_;  // by transfer id
  std::map<std::string, std::shared_ptr<RetainedDownload>> downloads_;  // by resume id
  struct ActiveTunnel {
    std::string session;
    std::shared_ptr<transport::TunnelCloser> closer;
    bool stopping = false;  // a stop is closing it: a second one is refused meanwhile
  };
  std::map<std::string, ActiveTunnel> tunnels_;  // by tunnel id
  // The inspection a session's slot holds: the request's comparisonID and its context's cancel.
  struct ComparisonOperation {
    std::string id;
    CancelFunc cancel;
  };
  std::mutex comparingMu_;  // guards comparing_; never held while sending
  std::map<std::string, std::shared_ptr<ComparisonOperation>> comparing_;  // by session id, one each
  std::mutex editLocksMu_;  // guards editLocks_
  std::map<std::string, std::shared_ptr<std::mutex>> editLocks_;  // by edit id, kept for the process's life
  WaitGroup wg_;
};

// The main loop over a frame source and sink. `closeStreams` closes input, then output; it is run
// once when the host context ends so that blocked reads and writes return. Returns the error that
// stopped the core (a malformed frame, a stalled queue) or none for a normal end.
Status run(const ContextPtr& ctx, store::Store* store, ByteReader& in, ByteWriter& out,
           std::function<void()> closeStreams, policy::Policy policy);

// Hands the memory freed after a large request back to the system; the allocator would otherwise
// keep that request's peak for the life of the process.
void giveMemoryBack();

}  // namespace kv::host
