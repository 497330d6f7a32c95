// Drives resumable downloads through kestrelvane-core for bench/resumable_download.sh:
//   resumable_download_driver CORE DATADIR HOST PORT KEY REMOTE LOCAL REPS
// opens an SFTP-only session to root@HOST:PORT with KEY (accepting the host key) and REPS times:
//   - downloads REMOTE to LOCAL as one resumable download: "full TOTAL PREPARE COPY FINISH" in
//     seconds (request to reply; first "prepare" event to the first "copy" event; "copy" to
//     "verify"; "verify" to the reply);
//   - downloads it again, pauses once half of it is held, and continues: "resume HELD_BYTES
//     TOTAL_BYTES REPROOF REST", where REPROOF runs from the continuation's request to its first
//     "copy" event (the re-proof of the bytes held) and REST from there to the reply.
// LOCAL is removed before each download. Ends with "rss KIB", the core's peak resident set.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "frame_client.h"

namespace {

using Clock = std::chrono::steady_clock;
const std::string kSession = "5f7b0000-1111-4222-8333-444455556666";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "resumable_download_driver: %s\n", what.c_str());
  std::exit(1);
}

using kvbench::quoted;

double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string transferID(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "5f7b0000-1111-4222-8333-%012d", n);
  return buf;
}

long long number(const kvbench::Message& m, const std::string& key) {
  const std::string& t = *m.text;
  const auto at = t.find("\"" + key + "\":");
  return at == std::string::npos ? -1 : std::atoll(t.c_str() + at + key.size() + 3);
}

struct Run {
  Clock::time_point sent, firstPrepare, firstCopy, verify, reply;
  kvbench::Message answer;
};

// Sends one resumable "files.download"; with `pauseHalf` asks for a pause once half of the file is
// held.
Run download(kvbench::FrameClient& core, const std::string& transfer, const std::string& resume,
             const std::string& remote, const std::string& local, bool pauseHalf) {
  static int n = 0;
  const std::string id = "d" + std::to_string(++n);
  Run r;
  r.sent = Clock::now();
  core.send(R"({"version":1,"id":")" + id + R"(","op":"files.download","session":")" + kSession +
            R"(","transferID":")" + transfer + R"(","resumeID":")" + resume + R"(","resumeSession":")" + kSession +
            R"(","localPath":)" + quoted(local) + R"(,"remotePath":)" + quoted(remote) + R"(,"overwrite":false})");
  bool pauseSent = false;
  for (;;) {
    kvbench::Message m = core.next(kvbench::kNoLimit);
    const std::string ev = m.member("event");
    if (ev == "files.progress" && m.member("transferID") == transfer) {
      const std::string phase = m.member("phase");
      if (phase == "prepare" && r.firstPrepare == Clock::time_point{}) r.firstPrepare = Clock::now();
      if (phase == "copy" && r.firstCopy == Clock::time_point{}) r.firstCopy = Clock::now();
      if (phase == "verify") r.verify = Clock::now();
      if (pauseHalf && !pauseSent && phase == "copy" && 2 * number(m, "bytes") >= number(m, "total")) {
        pauseSent = true;
        core.send(R"({"version":1,"id":"p)" + id + R"(","op":"files.cancel","session":")" + kSession +
                  R"(","transferID":")" + transfer + R"(","pause":true})");
      }
    } else if ((ev == "result" || ev == "error") && m.member("id") == id) {
      if (ev == "error") die(*m.text);
      r.reply = Clock::now();
      r.answer = std::move(m);
      return r;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 9) die("usage: CORE DATADIR HOST PORT KEY REMOTE LOCAL REPS");
  const std::string remote = argv[6], local = argv[7];
  const int reps = std::atoi(argv[8]);
  kvbench::FrameClient core(argv[1], argv[2], kvbench::FrameClient::Reading::kDirect);
  core.open(kSession,
            R"({"kind":"sftp","host":)" + quoted(argv[3]) + R"(,"port":)" + argv[4] + R"(,"user":"root","keyPath":)" +
                quoted(argv[5]) + "}",
            /*withSize=*/false);
  int ids = 0;
  for (int i = 0; i < reps; ++i) {
    ::unlink(local.c_str());
    const std::string whole = transferID(++ids);
    const Run full = download(core, whole, whole, remote, local, false);
    if (full.answer.text->find("paused") != std::string::npos) die(*full.answer.text);
    std::printf("full %.6f %.6f %.6f %.6f\n", secs(full.reply - full.sent), secs(full.firstCopy - full.firstPrepare),
                secs(full.verify - full.firstCopy), secs(full.reply - full.verify));

    ::unlink(local.c_str());
    const std::string resume = transferID(++ids);
    const Run first = download(core, resume, resume, remote, local, true);
    if (first.answer.text->find("\"paused\":true") == std::string::npos) die("no pause: " + *first.answer.text);
    const Run rest = download(core, transferID(++ids), resume, remote, local, false);
    if (rest.answer.text->find("paused") != std::string::npos) die(*rest.answer.text);
    std::printf("resume %lld %lld %.6f %.6f\n", number(first.answer, "bytes"), number(first.answer, "total"),
                secs(rest.firstCopy - rest.sent), secs(rest.reply - rest.firstCopy));
    std::fflush(stdout);
  }
  std::printf("rss %ld\n", core.peakRssKiB());
  return 0;
}
