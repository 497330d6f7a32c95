// Drives kestrelvane-core.exe under Wine for scripts/windows-smoke.sh: each mode runs one exchange
// with the core and prints what it got, one line per step, for the script to compare exactly.
//   hello                        the hello reply
//   request OP [EXTRA]           OP's reply: "result" or the error's message
//   profiles                     a save, a list, a delete and a list again
//   open PROFILE                 opens a session with PROFILE (JSON) and prints how that ends:
//                                "ready", "failed MESSAGE" or the open's "error MESSAGE"
//   terminal PROFILE INPUT WANT  opens a session with PROFILE (JSON), types INPUT and waits for
//                                WANT in its output; prints the state reached and "seen WANT"
// PROGRAM is started as the core (scripts/windows-smoke.sh gives a wrapper that runs wine).
// Usage: wine_smoke_driver PROGRAM MODE [ARGS...]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "frame_client.h"
#include "ipc/frame.h"

namespace {

using kvbench::FrameClient;
using kvbench::Message;

const std::string kSession = "7e1e7e1e-2222-4333-8444-555555555555";

std::string request(const std::string& id, const std::string& op, const std::string& extra = "") {
  return R"({"version":1,"id":")" + id + R"(","op":")" + op + "\"" + extra + "}";
}

// `s` with CR and LF written as \r and \n, so that a line of output stays one line.
std::string visible(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// "result", or the error's message.
std::string outcome(const Message& m) { return m.isEvent("result") ? "result" : m.member("message"); }

const kv::json::Node* member(const kv::json::Node& n, const std::string& key) {
  for (const auto& [k, v] : n.members) {
    if (k == key) return &v;
  }
  return nullptr;
}

int profiles(FrameClient& core) {
  Message saved =
      core.call("s", request("s", "profiles.save", R"(,"profile":{"kind":"ssh","host":" server ","user":"ana"})"));
  const kv::json::Node* p = member(saved.node, "profile");
  std::string id, name;
  if (p != nullptr) {
    if (const auto* n = member(*p, "id")) id = n->string;
    if (const auto* n = member(*p, "name")) name = n->string;
  }
  std::printf("save %s %s\n", outcome(saved).c_str(), name.c_str());
  auto listed = [&](const std::string& rid) {
    Message l = core.call(rid, request(rid, "profiles.list"));
    const kv::json::Node* items = member(l.node, "profiles");
    std::printf("list %s %zu\n", outcome(l).c_str(), items != nullptr ? items->items.size() : std::size_t{0});
  };
  listed("l1");
  Message del = core.call("d", request("d", "profiles.delete", R"(,"profileID":)" + kvbench::quoted(id)));
  std::printf("delete %s\n", outcome(del).c_str());
  listed("l2");
  return 0;
}

int openOnly(FrameClient& core, const std::string& profile) {
  core.send(R"({"version":1,"id":"o","op":"session.open","session":")" + kSession + R"(","profile":)" + profile +
            R"(,"cols":80,"rows":24})");
  for (;;) {
    Message m = core.next();
    if (m.member("id") == "o" && m.isEvent("error")) {
      std::printf("error %s\n", m.member("message").c_str());
      return 0;
    }
    if (!m.isEvent("state") || m.member("session") != kSession) continue;
    const std::string state = m.member("state");
    if (state == "ready" || state == "failed" || state == "closed") {
      std::printf("%s%s%s\n", state.c_str(), m.member("message").empty() ? "" : " ", m.member("message").c_str());
      return 0;
    }
  }
}

int terminal(FrameClient& core, const std::string& profile, const std::string& input, const std::string& want) {
  core.open(kSession, profile);  // ends the program unless the session gets ready
  std::printf("ready\n");
  std::fflush(stdout);
  core.sendTerminal(kSession, input);
  std::string seen;
  for (;;) {
    const kvbench::FrameView f = core.frame();
    if (f.kind == kv::ipc::kTerminal && f.payload.size() >= kv::ipc::kSessionIDLen) {
      seen.append(f.payload.substr(kv::ipc::kSessionIDLen));
      if (seen.find(want) != std::string::npos) break;
    } else if (f.kind == kv::ipc::kControl && f.payload.find(R"("state":"closed")") != std::string_view::npos) {
      std::printf("closed before \"%s\"; output: %s\n", visible(want).c_str(), visible(seen).c_str());
      return 1;
    }
  }
  std::printf("seen %s\n", visible(want).c_str());
  Message closed = core.call("c", request("c", "session.close", ",\"session\":\"" + kSession + "\""));
  std::printf("close %s\n", outcome(closed).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: wine_smoke_driver PROGRAM MODE [ARGS...]\n");
    return 2;
  }
  const std::vector<std::string> args(argv + 1, argv + argc);
  // A hang bound, far beyond what Wine's start-up and a session take.
  ::alarm(240);
  FrameClient core(args[0], "-", FrameClient::Reading::kDirect);
  const std::string& mode = args[1];
  int rc = 2;
  if (mode == "hello") {
    Message m = core.call("h", request("h", "hello"));
    std::printf("%s\n", m.text->c_str());
    rc = 0;
  } else if (mode == "request" && args.size() >= 3) {
    Message m = core.call("q", request("q", args[2], args.size() >= 4 ? args[3] : ""));
    std::printf("%s\n", outcome(m).c_str());
    rc = 0;
  } else if (mode == "profiles") {
    rc = profiles(core);
  } else if (mode == "open" && args.size() == 3) {
    rc = openOnly(core, args[2]);
  } else if (mode == "terminal" && args.size() == 5) {
    rc = terminal(core, args[2], args[3], args[4]);
  } else {
    std::fprintf(stderr, "wine_smoke_driver: bad mode or arguments\n");
  }
  std::fflush(stdout);
  return rc;
}
