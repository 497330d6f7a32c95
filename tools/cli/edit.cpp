// `kestrelvane edit`: a remote text file in the user's own editor. The core keeps the edit (base,
// draft, record) in its data directory; this command puts the text into a private scratch file,
// runs $VISUAL, $EDITOR or the system's usual editor on it, sends every save of the editor to the
// core as the draft, and uploads on exit. The core refuses the upload when the remote file changed
// meanwhile; the user then sees the differences, overwrites, or keeps the draft for `edit --resume`.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

#include "cli/commands.h"
#include "cli/listing.h"
#include "cli/prompt.h"
#include "cli/remote_path.h"
#include "cli/ssh.h"
#include "cli/sys/sys.h"
#include "util/utf8.h"

namespace kv::cli {
namespace {

namespace fs = std::filesystem;

// The profile id of the sessions this command opens: with it, a later session to the same
// destination may take an edit over.
constexpr const char* kEditProfileID = "kestrelvane-edit";
constexpr std::size_t kMaxText = 262'144;
const std::string kConflict = "conflito: arquivo remoto mudou. O rascunho privado foi preservado";
const Error kBadText("o texto excede o limite ou não é UTF-8 válido");

void say(const std::string& text) {
  std::fputs(("kestrelvane: " + text + "\n").c_str(), stderr);
  std::fflush(stderr);
}

// A private directory of our own for the file the editor works on; removed with all it holds.
class Scratch {
 public:
  static Result<std::unique_ptr<Scratch>> make() {
    auto dir = sys::makeScratchDirectory("kestrelvane-edit-");
    if (!dir.ok()) return dir.error();
    return std::unique_ptr<Scratch>(new Scratch(*dir));
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

 private:
  explicit Scratch(std::string dir) : dir_(std::move(dir)) {}
  std::string dir_;
};

Status writeNew(const std::string& path, const std::string& text) { return sys::writeNewPrivateFile(path, text); }

// The editor's file: at most one byte over the limit is read, so that a text that is too long
// is seen as such.
Result<std::string> readScratch(const std::string& path) { return sys::readFileNoFollow(path, kMaxText + 1); }

using Stamp = sys::FileStamp;
using sys::stampOf;

// The user's editor: $VISUAL, else $EDITOR, else the system's usual one; it may carry arguments
// of its own.
std::string editorCommand() {
  for (const char* var : {"VISUAL", "EDITOR"}) {
    const char* v = std::getenv(var);
    if (v != nullptr && *v != '\0') return v;
  }
  return sys::defaultEditor();
}

using sys::runOnTerminal;

Result<int> runEditor(const std::string& file, const std::function<void()>& tick) {
  const std::string cmd = editorCommand();
  return runOnTerminal(sys::editorArgv(cmd, file), tick);
}

bool validText(const std::string& text) {
  return text.size() <= kMaxText && text.find('\0') == std::string::npos && validUtf8(text);
}

// A name for the scratch file that keeps the remote file's extension (editors choose their
// syntax by it) and nothing else of the server's choosing.
std::string scratchName(const std::string& remotePath) {
  const std::string base = remoteBaseName(cleanRemotePath(remotePath));
  const std::size_t dot = base.rfind('.');
  std::string ext = dot == std::string::npos || dot == 0 ? "" : base.substr(dot);
  const bool plain =
      ext.size() <= 16 &&
      ext.find_first_not_of(".abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-") == std::string::npos;
  return "rascunho" + (plain ? ext : std::string());
}

// One edit being worked on through a session of the core.
class EditRun {
 public:
  EditRun(Client& client, std::string session) : client_(client), session_(std::move(session)) {}

  // Starts from a fresh edit of `remotePath`.
  Status open(const std::string& remotePath) {
    json::Message m;
    m["session"] = session_;
    m["remotePath"] = remotePath;
    auto opened = client_.call("files.edit.open", std::move(m));
    if (!opened.ok()) return opened.error();
    editID_ = opened->str("editID");
    text_ = opened->str("text");
    base_ = text_;
    remotePath_ = remotePath;
    return okStatus();
  }

  // Takes the edit `id` over for this session.
  Status resume(const std::string& id) {
    json::Message m;
    m["session"] = session_;
    m["editID"] = id;
    auto resumed = client_.call("files.edit.resume", std::move(m));
    if (!resumed.ok()) return resumed.error();
    editID_ = id;
    text_ = resumed->str("text");
    if (resumed->get("originalText") != nullptr) base_ = resumed->str("originalText");
    remotePath_ = resumed->str("remotePath");
    return okStatus();
  }

  // Edits, persists and saves; on a conflict asks what to do when the user is on a terminal.
  Outcome run() {
    auto scratch = Scratch::make();
    if (!scratch.ok()) return failure(scratch.error());
    const std::string file = (*scratch)->path(scratchName(remotePath_));
    if (auto st = writeNew(file, text_); !st.ok()) return failure(st.error());

    std::string sent = text_;  // the draft the core holds
    std::optional<Error> problem;
    Stamp seen = stampOf(file);
    const auto persist = [&](const std::string& text) {
      if (text == sent) return;
      if (!validText(text)) {
        problem = kBadText;
        return;
      }
      auto st = draft(editID_, text);
      if (!st.ok()) {
        problem = st.error();
        return;
      }
      sent = text;
      problem.reset();
    };
    auto code = runEditor(file, [&] {
      const Stamp now = stampOf(file);
      if (now == seen) return;
      seen = now;
      if (auto text = readScratch(file); text.ok()) persist(*text);
    });
    if (!code.ok()) return failure(code.error());
    auto final = readScratch(file);
    if (!final.ok()) return kept(final.error().text());
    persist(*final);
    if (problem) return kept(problem->text());
    if (*code != 0) return kept("o editor terminou com o código " + std::to_string(*code));
    if (base_ && *final == *base_) {
      say("sem alterações; nada foi enviado");
      return {};
    }

    for (;;) {
      auto st = save(editID_, *final);
      if (st.ok()) {
        say("salvo em " + printable(remotePath_));
        return {};
      }
      if (st.error().text() != kConflict) return kept(st.error().text());
      say(kConflict);
      char choice = ask();
      while (choice == 'd') {
        if (auto shown = showDiff(**scratch, file); !shown.ok()) say(shown.error().text());
        choice = ask();
      }
      if (choice != 's') return kept("");
      // Overwrite: a fresh edit has the remote file as it is now for its base.
      const std::string oldID = editID_;
      const std::optional<std::string> oldBase = base_;
      if (auto reopened = open(remotePath_); !reopened.ok()) return kept(reopened.error().text());
      auto replaced = save(editID_, *final);
      if (!replaced.ok()) {
        if (replaced.error().text() == kConflict) continue;  // changed again meanwhile
        return kept(replaced.error().text());
      }
      // The old edit's text is on the server now: back to its base, it leaves the list.
      if (oldBase) (void)draft(oldID, *oldBase);
      say("salvo em " + printable(remotePath_));
      return {};
    }
  }

 private:
  Status draft(const std::string& id, const std::string& text) {
    json::Message m;
    m["session"] = session_;
    m["editID"] = id;
    m["text"] = text;
    auto r = client_.call("files.edit.draft", std::move(m));
    if (!r.ok()) return r.error();
    return okStatus();
  }
  Status save(const std::string& id, const std::string& text) {
    json::Message m;
    m["session"] = session_;
    m["editID"] = id;
    m["text"] = text;
    auto r = client_.call("files.edit.save", std::move(m));
    if (!r.ok()) return r.error();
    return okStatus();
  }

  // The draft stays with the core; the user is told how to go on.
  Outcome kept(const std::string& why) {
    if (!why.empty()) say(why);
    return Outcome{1, "rascunho preservado; continue com: kestrelvane edit --resume " + editID_};
  }

  // The choice on the controlling terminal; without one (or at its end of input) the draft is kept.
  static char ask() {
    Challenge c;
    c.prompt = "[d] mostrar diferenças, [s] sobrescrever o arquivo remoto, [m] manter o rascunho? ";
    c.echo = true;
    for (;;) {
      const PromptReply r = askOnControllingTerminal(c);
      if (r.cancelled) return 'm';
      const std::string_view a = r.answer.view();
      if (a == "d" || a == "s" || a == "m") return a[0];
    }
  }

  // The remote file as it is now (a verified download) against the draft, as a unified diff.
  Status showDiff(const Scratch& scratch, const std::string& draftFile) {
    const std::string current = scratch.path("remoto");
    std::error_code ec;
    fs::remove(current, ec);
    json::Message m;
    m["session"] = session_;
    m["remotePath"] = remotePath_;
    m["localPath"] = current;
    m["overwrite"] = false;
    auto got = client_.call("files.download", std::move(m));
    if (!got.ok()) return got.error();
    auto code = runOnTerminal(
        {"/usr/bin/diff", "-u", "--label", "remoto: " + remotePath_, "--label", "rascunho", current, draftFile}, {});
    fs::remove(current, ec);
    if (!code.ok()) return code.error();
    if (*code > 1) return Error("diff terminou com o código " + std::to_string(*code));
    return okStatus();
  }

  Client& client_;
  const std::string session_;
  std::string editID_;
  std::string text_;
  std::optional<std::string> base_;  // unknown when the core no longer has an intact base
  std::string remotePath_;
};

// The unsaved edits as the core lists them.
Result<std::vector<Message>> unsavedEdits(Client& client) {
  auto listed = client.call("files.edit.list");
  if (!listed.ok()) return listed.error();
  std::vector<Message> out;
  if (const json::Node* edits = listed->get("edits"); edits != nullptr) {
    for (const json::Node& e : edits->items) out.push_back(Message{e});
  }
  return out;
}

std::string destinationOf(const Message& profile) {
  const std::string host = profile.str("host");
  const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return profile.str("user") + "@" + shown + ":" + std::to_string(profile.integer("port").value_or(0));
}

// The stored profile's identity and route, which is what a resuming session must match.
json::Object resumeProfile(const Message& profile) {
  json::Array jumps;
  if (const json::Node* list = profile.get("jumpHosts"); list != nullptr) {
    for (const json::Node& j : list->items) {
      const Message hop{j};
      jumps.push_back(json::Object{{"host", hop.str("host")},
                                   {"user", hop.str("user")},
                                   {"port", hop.integer("port").value_or(0)},
                                   {"keyPath", hop.str("keyPath")}});
    }
  }
  return json::Object{{"id", profile.str("id")},
                      {"kind", profile.str("kind")},
                      {"host", profile.str("host")},
                      {"user", profile.str("user")},
                      {"port", profile.integer("port").value_or(0)},
                      {"keyPath", profile.str("keyPath")},
                      {"jumpHosts", std::move(jumps)}};
}

}  // namespace

Outcome runEdit(Client& client, const Invocation& inv) {
  json::Object profile = sshProfile(inv, "sftp");
  profile.insert(profile.begin(), {"id", kEditProfileID});
  auto session = openFileSession(client, std::move(profile), inv.identityFiles);
  if (!session.ok()) return failure(session.error());

  Outcome out;
  EditRun run(client, *session);
  // A path that climbs above the start directory is made absolute against it.
  std::string path = cleanRemotePath(inv.remotePath);
  if (climbsAbove(path)) {
    json::Message m;
    m["session"] = *session;
    m["path"] = "";
    auto start = client.call("files.list", std::move(m));
    if (!start.ok()) return closeFileSession(client, *session, failure(start.error()));
    path = cleanRemotePath(start->str("path") + "/" + path);
  }
  if (auto st = run.open(path); !st.ok()) return closeFileSession(client, *session, failure(st.error()));
  out = run.run();
  return closeFileSession(client, *session, out);
}

Outcome runEditList(Client& client) {
  auto edits = unsavedEdits(client);
  if (!edits.ok()) return failure(edits.error());
  std::string table;
  for (const Message& e : *edits) {
    const json::Node* p = e.get("profile");
    const Message profile{p != nullptr ? *p : json::Node{}};
    table += printable(e.str("editID")) + "  " + printable(e.str("updated")) + "  " +
             printable(destinationOf(profile)) + "  " + printable(e.str("remotePath")) + "\n";
  }
  std::fputs(table.c_str(), stdout);
  return {};
}

Outcome runEditResume(Client& client, const Invocation& inv) {
  auto edits = unsavedEdits(client);
  if (!edits.ok()) return failure(edits.error());
  const Message* found = nullptr;
  for (const Message& e : *edits) {
    if (e.str("editID") == inv.argument) found = &e;
  }
  if (found == nullptr) return Outcome{1, "nenhum rascunho não salvo com o id " + printable(inv.argument)};
  const json::Node* p = found->get("profile");
  auto session = openFileSession(client, resumeProfile(Message{p != nullptr ? *p : json::Node{}}));
  if (!session.ok()) return failure(session.error());
  EditRun run(client, *session);
  if (auto st = run.resume(inv.argument); !st.ok()) return closeFileSession(client, *session, failure(st.error()));
  return closeFileSession(client, *session, run.run());
}

}  // namespace kv::cli
