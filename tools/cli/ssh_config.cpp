// The ~/.ssh/config reader: one pass over the lines, a block applying or not after each Host line,
// Include read where it stands (only inside a block that applies), the first value kept.
#include "cli/ssh_config.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "cli/sys/sys.h"

namespace kv::cli::sshconfig {
namespace {

constexpr std::size_t kMaxFileBytes = 1 << 20;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowerText(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

struct Line {
  std::string keyword;  // lower case
  std::vector<std::string> args;
};

// "Key Value...", "Key=Value", "Key = Value"; words in double quotes keep their blanks. nullopt for
// a blank or comment line; an error text for an unclosed quote.
Result<std::optional<Line>> splitLine(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && isSpace(text[i])) ++i;
  if (i == text.size() || text[i] == '#') return std::optional<Line>();
  Line line;
  const std::size_t start = i;
  while (i < text.size() && !isSpace(text[i]) && text[i] != '=') ++i;
  line.keyword = lowerText(text.substr(start, i - start));
  while (i < text.size() && isSpace(text[i])) ++i;
  if (i < text.size() && text[i] == '=') {
    ++i;
    while (i < text.size() && isSpace(text[i])) ++i;
  }
  while (i < text.size()) {
    std::string word;
    while (i < text.size() && !isSpace(text[i])) {
      if (text[i] == '"') {
        const std::size_t close = text.find('"', i + 1);
        if (close == std::string_view::npos) return Error("aspas sem fechamento");
        word.append(text.substr(i + 1, close - i - 1));
        i = close + 1;
      } else {
        word += text[i++];
      }
    }
    line.args.push_back(std::move(word));
    while (i < text.size() && isSpace(text[i])) ++i;
  }
  return std::optional<Line>(std::move(line));
}

std::optional<int64_t> portValue(std::string_view text) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  const int64_t n = std::stoll(std::string(text));
  if (n < 1 || n > 65535) return std::nullopt;
  return n;
}

class Reader {
 public:
  Reader(std::string_view host, const std::string& sshDir, const std::string& home, const IncludeLoader& load)
      : host_(lowerText(host)), sshDir_(sshDir), home_(home), load_(load) {}

  Status read(std::string_view text, const std::string& path, int depth) {
    stack_.push_back(path);
    bool active = true;  // the lines before the first Host line apply to every host
    std::size_t number = 0;
    for (std::size_t pos = 0; pos <= text.size();) {
      const std::size_t end = std::min(text.find('\n', pos), text.size());
      const std::string_view raw = text.substr(pos, end - pos);
      pos = end + 1;
      ++number;
      auto where = [&](const std::string& what) { return Error(path + " linha " + std::to_string(number) + ": " + what); };
      auto split = splitLine(raw);
      if (!split.ok()) return where(split.error().text());
      if (!*split) continue;
      Line& line = **split;
      if (line.keyword == "host") {
        active = hostMatches(line.args, host_);
        continue;
      }
      if (line.keyword == "match") {  // conditions we do not evaluate: the block never applies
        active = false;
        continue;
      }
      if (!active) continue;
      if (line.keyword == "include") {
        if (line.args.empty()) return where("Include sem caminho");
        for (const auto& word : line.args) KV_TRY(include(word, depth, where));
        continue;
      }
      const bool known = line.keyword == "hostname" || line.keyword == "user" || line.keyword == "port" ||
                         line.keyword == "identityfile" || line.keyword == "proxyjump";
      if (!known) continue;
      if (line.args.size() != 1 || line.args[0].empty()) return where(line.keyword + " requer um valor");
      const std::string& value = line.args[0];
      if (line.keyword == "hostname") {
        if (!out.hostName) out.hostName = value;
      } else if (line.keyword == "user") {
        if (!out.user) out.user = value;
      } else if (line.keyword == "port") {
        auto port = portValue(value);
        if (!port) return where("porta inválida: " + value);
        if (!out.port) out.port = *port;
      } else if (line.keyword == "identityfile") {
        out.identityFiles.push_back(value);
      } else {
        std::vector<Jump> hops;
        if (lowerText(value) != "none") {
          for (std::size_t from = 0;;) {
            const std::size_t comma = value.find(',', from);
            const std::string_view one = std::string_view(value).substr(from, comma - from);
            auto hop = parseJump(one);
            if (!hop) return where("salto inválido em ProxyJump: " + std::string(one));
            hops.push_back(std::move(*hop));
            if (comma == std::string::npos) break;
            from = comma + 1;
          }
        }
        if (!out.proxyJump) out.proxyJump = std::move(hops);
      }
    }
    stack_.pop_back();
    return okStatus();
  }

  HostOptions out;

 private:
  template <class Where>
  Status include(const std::string& word, int depth, const Where& where) {
    std::string pattern = word;
    if (pattern == "~" || pattern.starts_with("~/")) {
      pattern = home_ + pattern.substr(1);
    } else if (!pattern.starts_with("/")) {
      pattern = sshDir_ + "/" + pattern;
    }
    if (depth + 1 > kMaxIncludeDepth) {
      return where("Include aninhado além de " + std::to_string(kMaxIncludeDepth) + " níveis");
    }
    auto files = load_(pattern);
    if (!files.ok()) return where(files.error().text());
    for (const auto& f : *files) {
      if (std::find(stack_.begin(), stack_.end(), f.path) != stack_.end()) {
        return where("Include em laço: " + f.path);
      }
      KV_TRY(read(f.text, f.path, depth + 1));
    }
    return okStatus();
  }

  std::string host_;
  const std::string& sshDir_;
  const std::string& home_;
  const IncludeLoader& load_;
  std::vector<std::string> stack_;  // the files being read, outermost first
};

// Expands the tokens of `value`: `letters` are those allowed, each replaced by its value.
Result<std::string> expandTokens(std::string_view value, std::string_view keyword,
                                 const std::vector<std::pair<char, std::string>>& letters) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '%') {
      out += value[i];
      continue;
    }
    if (i + 1 >= value.size()) return Error(std::string(keyword) + ": % no fim de " + std::string(value));
    const char c = value[++i];
    if (c == '%') {
      out += '%';
      continue;
    }
    const auto it = std::find_if(letters.begin(), letters.end(), [c](const auto& l) { return l.first == c; });
    if (it == letters.end()) {
      return Error(std::string(keyword) + ": símbolo %" + std::string(1, c) + " não suportado em " + std::string(value));
    }
    out += it->second;
  }
  return out;
}

}  // namespace

bool patternMatches(std::string_view pattern, std::string_view text) {
  // Greedy with one way back: the last '*' seen absorbs one more character on a mismatch.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || lower(pattern[p]) == lower(text[t]))) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool hostMatches(const std::vector<std::string>& patterns, std::string_view host) {
  bool matched = false;
  for (const auto& pattern : patterns) {
    const bool negated = !pattern.empty() && pattern[0] == '!';
    if (!patternMatches(std::string_view(pattern).substr(negated ? 1 : 0), host)) continue;
    if (negated) return false;
    matched = true;
  }
  return matched;
}

Result<std::string> expandHostName(std::string_view value, const Tokens& t) {
  return expandTokens(value, "HostName", {{'h', t.host}});
}

Result<std::string> expandPath(std::string_view value, const Tokens& t) {
  std::string rest(value);
  std::string out;
  if (rest == "~" || rest.starts_with("~/")) {
    out = t.home;
    rest = rest.substr(1);
  } else if (rest.starts_with("~")) {
    return Error("IdentityFile: ~usuário não suportado em " + rest);
  }
  auto expanded = expandTokens(rest, "IdentityFile", {{'d', t.home}, {'u', t.localUser}, {'h', t.host}, {'r', t.remoteUser}});
  if (!expanded.ok()) return expanded.error();
  return out + *expanded;
}

std::optional<Jump> parseJump(std::string_view text) {
  Jump j;
  std::string_view rest = text;
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) {
    j.user = std::string(rest.substr(0, at));
    if (j.user.empty()) return std::nullopt;
    rest = rest.substr(at + 1);
  }
  std::string_view port;
  if (rest.starts_with("[")) {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    j.host = std::string(rest.substr(1, close - 1));
    const std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port = after.substr(1);
      if (port.empty()) return std::nullopt;
    }
  } else if (std::count(rest.begin(), rest.end(), ':') == 1) {
    j.host = std::string(rest.substr(0, rest.find(':')));
    port = rest.substr(rest.find(':') + 1);
    if (port.empty()) return std::nullopt;
  } else {
    j.host = std::string(rest);
  }
  if (j.host.empty() || j.host.find_first_of("@[]/ \t\"") != std::string::npos) return std::nullopt;
  if (j.user.find_first_of(" \t:") != std::string::npos) return std::nullopt;
  if (!port.empty()) {
    auto n = portValue(port);
    if (!n) return std::nullopt;
    j.port = *n;
  }
  return j;
}

Result<HostOptions> resolve(std::string_view text, const std::string& path, std::string_view host,
                            const std::string& sshDir, const std::string& home, const IncludeLoader& load) {
  Reader r(host, sshDir, home, load);
  KV_TRY(r.read(text, path, 0));
  return std::move(r.out);
}

namespace {

// One regular file (a link followed), up to kMaxFileBytes; nullopt when nothing or no regular file is there.
Result<std::optional<IncludedFile>> readOne(const std::string& name) {
  auto size = sys::regularFileSize(name);
  if (!size.ok()) return size.error();
  if (!*size) return std::optional<IncludedFile>();
  if (**size > kMaxFileBytes) return Error(name + ": arquivo grande demais");
  std::ifstream in(name, std::ios::binary);
  if (!in) return Error("não foi possível ler " + name);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::error_code ec;
  const auto canonical = std::filesystem::weakly_canonical(name, ec);
  return std::optional<IncludedFile>(IncludedFile{ec ? name : canonical.string(), std::move(text)});
}

}  // namespace

Result<std::vector<IncludedFile>> loadFiles(const std::string& pattern) {
  const auto paths = sys::expandPattern(pattern);
  std::vector<IncludedFile> out;
  if (!paths) return Error("Include " + pattern + ": não foi possível expandir");
  for (const auto& path : *paths) {
    auto one = readOne(path);
    if (!one.ok()) return one.error();
    if (*one) out.push_back(std::move(**one));
  }
  return out;
}

Result<HostOptions> readUserConfig(const std::string& home, std::string_view host) {
  const std::string sshDir = home + "/.ssh";
  auto file = readOne(sshDir + "/config");
  if (!file.ok()) return file.error();
  if (!*file) return HostOptions{};
  return resolve((*file)->text, (*file)->path, host, sshDir, home, loadFiles);
}

}  // namespace kv::cli::sshconfig
