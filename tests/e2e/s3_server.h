// The project's S3 test server (tests/peers/s3_test_server.py) as a test peer: started with its
// buckets, objects and credentials, its fault switches set and its request log read by the test,
// stopped by its PID. In namespace mode it runs in a network and mount namespace of its own on
// 127.0.0.1:443 with a hosts file that maps the regional endpoint names there, and wrap() gives the
// command that runs a program (the core, the front end) inside that namespace, unchanged.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "sshd.h"

#ifndef KV_S3_SERVER
#error "KV_S3_SERVER must name tests/peers/s3_test_server.py"
#endif

namespace kv::testpeer {

struct S3Bucket {
  std::string name;
  std::string region;
};

struct S3Object {
  std::string bucket;
  std::string key;
  std::string text;
};

struct S3ServerOptions {
  std::string region = "us-east-1";
  std::string accessKey = "AKIDKESTRELTEST";
  std::string secretKey = "kv/Secret+Key=0123456789";
  std::string sessionToken;
  std::vector<S3Bucket> buckets{{"alpha", "us-east-1"}};
  std::vector<S3Object> objects;
  bool privateNamespace = false;  // needs root
};

inline std::string jsonString(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// A child process that prints the port it listens on as its first line and serves while its
// standard input stays open; stopped by its PID and reaped.
class PortPeer {
 public:
  PortPeer() = default;
  ~PortPeer() { stop(); }
  PortPeer(const PortPeer&) = delete;
  PortPeer& operator=(const PortPeer&) = delete;

  // Starts argv (argv[0] a path) with its standard error to errPath, or nowhere when empty; the
  // port stays 0 when the child ends or says nothing.
  void start(std::vector<std::string> argv, const std::string& errPath) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      throw std::runtime_error("pipe");
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      const int err = errPath.empty() ? ::open("/dev/null", O_WRONLY)
                                      : ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (err >= 0) ::dup2(err, 2);
      std::vector<char*> a;
      for (auto& arg : argv) a.push_back(arg.data());
      a.push_back(nullptr);
      ::execv(a[0], a.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    port_ = line.empty() ? 0 : std::stoi(line);
  }

  void stop() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st;
      ::waitpid(pid_, &st, 0);
    }
    pid_ = -1;
  }

  int port() const { return port_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

class S3Server {
 public:
  explicit S3Server(S3ServerOptions opts = {}) : opts_(std::move(opts)), dir_(makeTempDir("kv-s3")) {
    writeConfig();
    std::vector<std::string> argv;
    if (opts_.privateNamespace) {
      std::ofstream(dir_ + "/hosts") << "127.0.0.1 localhost\n127.0.0.1 " << endpoint(opts_.region)
                                      << " s3.eu-west-1.amazonaws.com s3.cn-north-1.amazonaws.com.cn\n";
      argv = {"/usr/bin/unshare", "--net", "--mount", "--propagation", "private", "/bin/sh", "-c",
              "ip link set lo up && mount --bind \"$0/hosts\" /etc/hosts && exec /usr/bin/python3 \"$1\" \"$0\" 443",
              dir_, KV_S3_SERVER};
    } else {
      argv = {"/usr/bin/python3", KV_S3_SERVER, dir_, "0"};
    }
    peer_.start(argv, dir_ + "/server.err");
  }

  ~S3Server() {
    peer_.stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  S3Server(const S3Server&) = delete;
  S3Server& operator=(const S3Server&) = delete;

  static std::string endpoint(const std::string& region) {
    std::string host = "s3." + region + ".amazonaws.com";
    if (region.starts_with("cn-")) host += ".cn";
    return host;
  }

  bool ready() const { return peer_.port() > 0; }
  int port() const { return peer_.port(); }
  pid_t pid() const { return peer_.pid(); }
  const std::string& dir() const { return dir_; }
  std::string caFile() const { return dir_ + "/ca.pem"; }
  const S3ServerOptions& options() const { return opts_; }
  std::string errors() const { return readFile(dir_ + "/server.err"); }

  // In-process clients reach the server through libcurl's CONNECT_TO instead of the name's address.
  std::string connectTo() const { return endpoint(opts_.region) + ":443:127.0.0.1:" + std::to_string(port()); }

  // A command prefix that runs a program inside the server's namespaces.
  std::vector<std::string> wrap() const {
    return {"/usr/bin/nsenter", "--target", std::to_string(pid()), "--net", "--mount", "--"};
  }

  // Replaces the fault switches (a JSON object such as {"redirect": true}); "{}" clears them.
  void faults(const std::string& json) const {
    const std::string tmp = dir_ + "/faults.json.tmp";
    std::ofstream(tmp) << json;
    std::filesystem::rename(tmp, dir_ + "/faults.json");
  }

  // Requests the server has answered, and TLS connections it has accepted, so far.
  int requests() const { return countLines("\"method\""); }
  int connections() const { return countLines("\"connection\""); }
  std::string log() const { return readFile(dir_ + "/requests.log"); }

  bool hasObject(const std::string& bucket, const std::string& key) const {
    return std::filesystem::exists(objectPath(bucket, key));
  }
  std::string object(const std::string& bucket, const std::string& key) const {
    return readFile(objectPath(bucket, key));
  }

 private:
  static std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  int countLines(const std::string& marker) const {
    std::istringstream in(log());
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line.find(marker) != std::string::npos ? 1 : 0;
    return n;
  }
  std::string objectPath(const std::string& bucket, const std::string& key) const {
    static const char* hex = "0123456789abcdef";
    std::string name;
    for (unsigned char c : key) {
      name += hex[c >> 4];
      name += hex[c & 15];
    }
    return dir_ + "/objects/" + bucket + "/" + name;
  }
  void writeConfig() const {
    std::ostringstream c;
    c << "{\"accessKey\":" << jsonString(opts_.accessKey) << ",\"secretKey\":" << jsonString(opts_.secretKey)
      << ",\"sessionToken\":" << jsonString(opts_.sessionToken) << ",\"region\":" << jsonString(opts_.region)
      << ",\"buckets\":[";
    for (std::size_t i = 0; i < opts_.buckets.size(); ++i) {
      c << (i ? "," : "") << "{\"name\":" << jsonString(opts_.buckets[i].name)
        << ",\"region\":" << jsonString(opts_.buckets[i].region) << "}";
    }
    c << "],\"objects\":[";
    for (std::size_t i = 0; i < opts_.objects.size(); ++i) {
      c << (i ? "," : "") << "{\"bucket\":" << jsonString(opts_.objects[i].bucket)
        << ",\"key\":" << jsonString(opts_.objects[i].key) << ",\"text\":" << jsonString(opts_.objects[i].text)
        << "}";
    }
    c << "]}";
    std::ofstream(dir_ + "/config.json") << c.str();
  }

  S3ServerOptions opts_;
  std::string dir_;
  PortPeer peer_;
};

}  // namespace kv::testpeer
