// `kestrelvane ssh`: an SSH session of the core on this terminal, run like the other terminal
// sessions (the host key and any password come up as prompts on the terminal), with its tunnels.
#include "cli/ssh.h"

#include <cstring>

#include "cli/commands.h"
#include "cli/saved_profiles.h"
#include "cli/sys/sys.h"

namespace kv::cli {

Status waitReady(Client& client, const std::string& id) {
  for (;;) {
    for (;;) {
      auto next = client.nextFrame();
      if (!next.ok()) return next.error();
      if (!*next) break;
      std::optional<ipc::Frame> f = std::move(*next);
      if (f->kind != ipc::kControl) continue;
      auto m = parseMessage(f->payload);
      if (!m.ok()) return m.error();
      if (m->event() == "auth") {
        KV_TRY(client.answer(*m));
      } else if (m->event() == "state" && m->str("session") == id) {
        const std::string state = m->str("state");
        if (state == "ready") return okStatus();
        if (state == "failed") return Error(m->str("message"));
        if (state == "closed") return Error("a sessão foi encerrada");
      }
    }
    Channel& ch = client.channel();
    KV_TRY(ch.flush());
    sys::PollItem fds[3] = {{client.signals().fd(), sys::kIn, 0},
                            {ch.fromCore(), sys::kIn, 0},
                            {ch.toCore(), static_cast<short>(ch.pending() > 0 ? sys::kOut : 0), 0}};
    if (sys::poll(fds, 3, -1) < 0) {
      if (sys::interrupted()) continue;
      return Error(std::string("aguardar o núcleo: ") + sys::errorText());
    }
    if (fds[0].revents != 0 && client.signals().drain() != 0) return kInterrupted;
    if (fds[1].revents != 0) {
      auto st = ch.receive();
      if (!st.ok()) return st.error().is(kEOF) ? kCoreEnded : st.error();
    }
  }
}

json::Object sshProfile(const Invocation& inv, const std::string& kind) {
  json::Array jumps;
  for (std::size_t i = 0; i < inv.jumps.size(); ++i) {
    const auto& j = inv.jumps[i];
    const std::string key = i < inv.jumpKeys.size() && !inv.jumpKeys[i].empty() ? inv.jumpKeys[i] : inv.keyPath;
    jumps.push_back(json::Object{{"host", j.host}, {"user", j.user}, {"port", j.port}, {"keyPath", key}});
  }
  return json::Object{{"kind", kind},    {"host", inv.host},       {"user", inv.user},
                      {"port", inv.port}, {"keyPath", inv.keyPath}, {"jumpHosts", std::move(jumps)}};
}

void addIdentityFiles(json::Message& open, const std::vector<std::string>& files) {
  if (files.empty()) return;
  json::Array list;
  for (const auto& f : files) list.emplace_back(f);
  open["identityFiles"] = std::move(list);
}

Result<std::string> openFileSession(Client& client, json::Object profile, const std::vector<std::string>& identityFiles) {
  auto hello = client.call("hello");
  if (!hello.ok()) return hello.error();
  if (hello->integer("protocolVersion") != 1) return Error("versão de protocolo do núcleo incompatível");
  const std::string id = newSessionID();
  json::Message open;
  open["session"] = id;
  open["profile"] = std::move(profile);
  addIdentityFiles(open, identityFiles);
  auto opened = client.call("session.open", std::move(open));
  if (!opened.ok()) return opened.error();
  KV_TRY(waitReady(client, id));
  return id;
}

Outcome closeFileSession(Client& client, const std::string& id, Outcome out) {
  json::Message close;
  close["session"] = id;
  auto closed = client.call("session.close", std::move(close));
  if (!closed.ok() && out.code == 0) return failure(closed.error());
  return out;
}

Outcome runSsh(Client& client, const Invocation& inv) {
  auto profile = inv.profile.empty() ? Result<json::Object>(sshProfile(inv, "ssh"))
                                     : savedSessionProfile(client, inv, "ssh");
  if (!profile.ok()) return failure(profile.error());
  return runTerminalSession(client, std::move(*profile), inv.forwards, false, inv.identityFiles);
}

}  // namespace kv::cli
