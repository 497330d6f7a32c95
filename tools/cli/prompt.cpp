// Reading an answer in canonical mode with echo switched off as needed.
#include "cli/prompt.h"

#include "cli/signals.h"
#include "cli/sys/sys.h"
#include "util/fdwait.h"

namespace kv::cli {
namespace {

void writeText(sys::Handle fd, std::string_view s) {
  while (!s.empty()) {
    const long n = sys::writeSome(fd, s.data(), s.size());
    if (n < 0 && sys::interrupted()) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

Challenge challengeFrom(const Message& m) {
  Challenge c;
  c.session = m.str("session");
  c.id = m.str("challengeID");
  c.kind = m.str("kind");
  c.prompt = m.str("prompt");
  c.host = m.str("host");
  c.user = m.str("user");
  c.fingerprint = m.str("fingerprint");
  c.echo = m.flag("echo");
  return c;
}

namespace {

// Reads one line into `line` (without its line end); false at end of input, on an error or on a
// terminating signal.
bool readLine(sys::Handle fd, std::string& line) {
  char buf[512];
  bool complete = false;
  for (;;) {
    const long n = sys::readSome(fd, buf, sizeof buf);
    if (n < 0 && sys::interrupted() && SignalPipe::terminatingSignal() == 0) continue;
    if (n <= 0) break;
    const std::string_view got(buf, static_cast<std::size_t>(n));
    const auto nl = sys::carriageReturnEndsALine() ? got.find_first_of("\r\n") : got.find('\n');
    line.append(got.substr(0, nl));
    if (nl != std::string_view::npos) {
      complete = true;
      break;
    }
  }
  secureZero(buf, sizeof buf);
  return complete;
}

std::string lowerTrimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  std::string out(s);
  for (char& ch : out) ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
  return out;
}

// The core trusts a host key only on exactly "yes": the answer is asked until it is a yes or a no
// (in either case, or the fingerprint itself for yes), and passed on in that form.
PromptReply askHostKey(sys::Handle in, sys::Handle fd, const Challenge& c) {
  PromptReply reply;
  for (;;) {
    std::string line;
    if (!readLine(in, line)) {
      writeText(fd, "\n");
      return reply;  // cancelled
    }
    const std::string answer = lowerTrimmed(line);
    if (answer == "yes" || answer == "sim" || (!c.fingerprint.empty() && lowerTrimmed(c.fingerprint) == answer)) {
      std::string yes = "yes";
      reply = PromptReply{false, Secret::take(yes)};
      return reply;
    }
    if (answer == "no" || answer == "não" || answer == "nao") {
      std::string no = "no";
      reply = PromptReply{false, Secret::take(no)};
      return reply;
    }
    writeText(fd, "Responda yes ou no: ");
  }
}

}  // namespace

PromptReply askOnTerminal(int fd, const Challenge& c) { return askOn(fd, fd, c); }

PromptReply askOn(sys::Handle in, sys::Handle fd, const Challenge& c) {
  const bool hostKey = c.kind == "hostkey";
  sys::LineMode mode(in, c.echo || hostKey);  // a host-key answer is no secret: it shows as typed
  std::string text = "\n";  // output post-processing is on: "\n" ends a line
  if (!c.host.empty()) text += "Servidor: " + (c.user.empty() ? c.host : c.user + "@" + c.host) + "\n";
  if (!c.fingerprint.empty()) text += "Impressão digital: " + c.fingerprint + "\n";
  text += c.prompt;
  if (hostKey) {
    while (!text.empty() && text.back() == ' ') text.pop_back();
    writeText(fd, text + " (yes/no) ");
    return askHostKey(in, fd, c);
  }
  if (text.empty() || (text.back() != ' ' && text.back() != '\n')) text += ' ';
  writeText(fd, text);

  std::string line;
  line.reserve(4096);  // no reallocation leaves a copy of the answer behind
  PromptReply reply;
  reply.cancelled = !readLine(in, line);
  if (!reply.cancelled) {
    reply.answer = Secret::take(line);
  } else {
    secureZero(line.data(), line.size());
    writeText(fd, "\n");
  }
  return reply;
}

PromptReply askOnControllingTerminal(const Challenge& c) {
  auto tty = sys::ControllingTerminal::open();
  if (tty == nullptr) {
    if (c.kind == "hostkey") {
      writeText(sys::stdErr(),
                "kestrelvane: chave desconhecida do host " + c.host + " (" + c.fingerprint +
                    ") recusada: não há terminal para confirmá-la; use -o StrictHostKeyChecking=accept-new para "
                    "aceitá-la e gravá-la\n");
    }
    return PromptReply{};
  }
  return askOn(tty->in(), tty->out(), c);
}

std::function<PromptReply(const Challenge&)> commandPrompter(bool acceptNewHostKeys) {
  if (!acceptNewHostKeys) return askOnControllingTerminal;
  return [](const Challenge& c) {
    if (c.kind != "hostkey") return askOnControllingTerminal(c);
    writeText(sys::stdErr(), "kestrelvane: chave do host " + c.host + " aceita e gravada: " + c.fingerprint + "\n");
    std::string yes = "yes";
    return PromptReply{false, Secret::take(yes)};
  };
}

}  // namespace kv::cli
