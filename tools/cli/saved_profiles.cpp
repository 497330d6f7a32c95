// Saved profiles: the lookup by name or id, the session profile built from one, and their views.
#include "cli/saved_profiles.h"

#include <algorithm>
#include <array>

#include "cli/client.h"
#include "cli/listing.h"
#include "util/utf8.h"

namespace kv::cli {
namespace {

constexpr int kPage = 200;  // the core's largest page; the whole list may pass one reply's limit

// Both ends of a range belong to it.
bool inRanges(char32_t c, std::initializer_list<std::pair<char32_t, char32_t>> ranges) {
  for (const auto& [lo, hi] : ranges) {
    if (c >= lo && c <= hi) return true;
  }
  return false;
}

// The zero-width and wide lists do not overlap, so the order of the two tests does not change the
// result. An "e" followed by U+0301 counts 1 + 0 columns, and U+4E16 counts 2.
std::size_t charWidth(char32_t c) {
  // Combining marks, zero-width spaces and joiners, variation selectors.
  if (inRanges(c, {{0x0300, 0x036F},
                   {0x0483, 0x0489},
                   {0x0591, 0x05BD},
                   {0x0610, 0x061A},
                   {0x064B, 0x065F},
                   {0x0E31, 0x0E31},
                   {0x0E34, 0x0E3A},
                   {0x1AB0, 0x1AFF},
                   {0x1DC0, 0x1DFF},
                   {0x200B, 0x200F},
                   {0x202A, 0x202E},
                   {0x2060, 0x2064},
                   {0x20D0, 0x20FF},
                   {0xFE00, 0xFE0F},
                   {0xFE20, 0xFE2F},
                   {0xFEFF, 0xFEFF},
                   {0xE0100, 0xE01EF}})) {
    return 0;
  }
  // The gaps are deliberate to the code point: U+303F lies between the second and third ranges and
  // counts as one column.
  if (inRanges(c, {{0x1100, 0x115F},
                   {0x2E80, 0x303E},
                   {0x3041, 0x33FF},
                   {0x3400, 0x4DBF},
                   {0x4E00, 0x9FFF},
                   {0xA000, 0xA4CF},
                   {0xAC00, 0xD7A3},
                   {0xF900, 0xFAFF},
                   {0xFE30, 0xFE4F},
                   {0xFF00, 0xFF60},
                   {0xFFE0, 0xFFE6},
                   {0x1F300, 0x1F64F},
                   {0x1F900, 0x1F9FF},
                   {0x20000, 0x3FFFD}})) {
    return 2;
  }
  return 1;
}

// Fills up to `width` in display columns, not bytes: U+4E16 padded to 4 gets two spaces. Text
// already wider comes back whole; the comparison also keeps the unsigned subtraction from wrapping
// around.
std::string pad(const std::string& text, std::size_t width) {
  const std::size_t w = displayWidth(text);
  return text + std::string(width > w ? width - w : 0, ' ');
}

// Searches to the end, so the last of several members with the same key wins. The pointer leads
// into `node` and is valid only as long as it is.
const json::Node* memberNode(const json::Node& node, std::string_view key) {
  const json::Node* found = nullptr;
  for (const auto& [k, v] : node.members) {
    if (k == key) found = &v;
  }
  return found;
}

// The hint is added only for a kind in the list, so an empty or unknown saved kind gets the plain
// message. A saved "ssh" profile opened with telnet ends in "(use kestrelvane ssh NAME)".
Error kindMismatch(const std::string& key, const std::string& kind, const std::string& command) {
  std::string text = "o perfil " + printable(key) + " é do tipo " + printable(kind) + ", não " + command;
  for (const char* k : {"ssh", "sftp", "telnet", "serial", "local"}) {
    if (kind == k) text += " (use kestrelvane " + kind + " " + printable(key) + ")";
  }
  return Error(text);
}

bool opensAs(const std::string& saved, const std::string& kind) {
  if (saved == kind) return true;
  return (saved == "ssh" || saved == "sftp") && (kind == "ssh" || kind == "sftp");
}

// The saved profile as a session profile of `kind`, with `replace` applied to its members.
json::Object asSession(const json::Node& saved, const std::string& kind, const json::Object& replace) {
  json::Object out;
  for (const auto& [k, v] : saved.members) {
    // The requested kind takes the place of the saved one, which is how an sftp profile opens as
    // ssh. Both callers have already matched the saved kind, so the member is there and need not
    // be added later.
    if (k == "kind") {
      out.emplace_back(k, kind);
      continue;
    }
    // A replaced member keeps its position in the profile.
    const auto r = std::find_if(replace.begin(), replace.end(), [&k](const auto& p) { return p.first == k; });
    out.emplace_back(k, r != replace.end() ? r->second : nodeValue(v));
  }
  // Adds the replacements the saved profile has no member for; testing against `saved` keeps a key
  // from appearing twice. With host and port 22 saved, replacing port by 2222 and user by "ana"
  // gives host, port 2222, user "ana".
  for (const auto& r : replace) {
    if (memberNode(saved, r.first) == nullptr) out.push_back(r);
  }
  return out;
}

}  // namespace

std::size_t displayWidth(std::string_view text) {
  std::size_t width = 0;
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decodeUtf8(text, i);
    width += d.valid ? charWidth(d.cp) : 1;
    // Moves at least one byte even when the decoder reports length zero, or the loop would not
    // end.
    i += d.len == 0 ? 1 : d.len;
  }
  return width;
}

// An array, an object or a null also gives "", so callers cannot tell these from an absent member.
// Numbers are returned as the text held in the node.
std::string profileField(const json::Node& profile, std::string_view key) {
  const json::Node* v = memberNode(profile, key);
  if (v == nullptr) return "";
  if (v->type == json::Node::Type::kString || v->type == json::Node::Type::kNumber) return v->string;
  if (v->type == json::Node::Type::kBool) return v->boolean ? "true" : "false";
  return "";
}

// An error on a later page discards the pages already read, so callers get the whole list or none
// of it.
Result<std::vector<json::Node>> listProfiles(Client& client) {
  std::vector<json::Node> all;
  int64_t offset = 0;
  for (;;) {
    json::Message req;
    req["offset"] = offset;
    req["limit"] = kPage;
    auto m = client.call("profiles.list", std::move(req));
    if (!m.ok()) return m.error();
    // A reply without this list adds nothing, but its nextOffset still counts.
    if (const auto* page = m->get("profiles"); page != nullptr) {
      for (const auto& p : page->items) all.push_back(p);
    }
    // The offset must grow from page to page. A missing, repeated or smaller one ends the loop, so
    // a reply cannot keep it running on the same page.
    auto next = m->integer("nextOffset");
    if (!next || *next <= offset) break;
    offset = *next;
  }
  return all;
}

// The result points into `profiles`, so the vector must outlive it and must not change meanwhile.
Result<const json::Node*> findProfile(const std::vector<json::Node>& profiles, std::string_view key) {
  // A missing id or name reads as "", so without this an empty key would match a profile that
  // lacks one.
  if (key.empty()) return static_cast<const json::Node*>(nullptr);
  // The ids get a full pass of their own before the names, so an id wins even over an earlier
  // profile that has the same text as its name.
  for (const auto& p : profiles) {
    if (profileField(p, "id") == key) return &p;
  }
  const json::Node* found = nullptr;
  std::size_t count = 0;
  for (const auto& p : profiles) {
    if (profileField(p, "name") == key) {
      found = &p;
      ++count;
    }
  }
  if (count > 1) {
    return Error("há " + std::to_string(count) + " perfis com o nome " + printable(key) + "; use o id (profiles list)");
  }
  return found;
}

// `saved` refers into the list held by `all`, which therefore has to stay alive until asSession
// has run. Kinds other than ssh, sftp and local pass no replacements, so their saved values are
// kept.
Result<json::Object> savedSessionProfile(Client& client, const Invocation& inv, const std::string& kind) {
  auto all = listProfiles(client);
  if (!all.ok()) return all.error();
  auto found = findProfile(*all, inv.profile);
  if (!found.ok()) return found.error();
  if (*found == nullptr) return Error("perfil não encontrado: " + printable(inv.profile));
  const json::Node& saved = **found;
  const std::string savedKind = profileField(saved, "kind");
  if (!opensAs(savedKind, kind)) return kindMismatch(inv.profile, savedKind, kind);

  json::Object replace;
  if (kind == "ssh" || kind == "sftp") {
    // A flag of its own tells whether the port was given, while an empty user or key path means
    // not given.
    if (inv.portSet) replace.emplace_back("port", inv.port);
    if (!inv.user.empty()) replace.emplace_back("user", inv.user);
    if (!inv.keyPath.empty()) replace.emplace_back("keyPath", inv.keyPath);
    // The jump list given on the command line replaces the saved one as a whole; the two are not
    // merged.
    if (inv.jumpsSet) {
      json::Array jumps;
      for (std::size_t i = 0; i < inv.jumps.size(); ++i) {
        const auto& j = inv.jumps[i];
        // A jump without a key of its own uses the main one, and jumpKeys may be shorter than
        // jumps. With jumpKeys {"", "k2"} and keyPath "k", the two jumps get "k" and "k2".
        const std::string key = i < inv.jumpKeys.size() && !inv.jumpKeys[i].empty() ? inv.jumpKeys[i] : inv.keyPath;
        jumps.push_back(json::Object{{"host", j.host}, {"user", j.user}, {"port", j.port}, {"keyPath", key}});
      }
      replace.emplace_back("jumpHosts", std::move(jumps));
    }
  } else if (kind == "local") {
    if (!inv.shell.empty()) replace.emplace_back("localShell", inv.shell);
    if (!inv.cwd.empty()) replace.emplace_back("workingDirectory", inv.cwd);
  }
  return asSession(saved, kind, replace);
}

Result<std::optional<json::Object>> savedProfileOfKind(Client& client, const std::string& key,
                                                       const std::string& kind) {
  auto all = listProfiles(client);
  if (!all.ok()) return all.error();
  // Only profiles of this kind count: the same word may name a host or a device.
  std::vector<json::Node> ofKind;
  // Filtering comes before the lookup, so a shared name is an error only among profiles of this
  // kind. The match is exact: ssh and sftp do not stand in for each other here.
  for (const auto& p : *all) {
    if (profileField(p, "kind") == kind) ofKind.push_back(p);
  }
  auto found = findProfile(ofKind, key);
  if (!found.ok()) return found.error();
  if (*found == nullptr) return std::optional<json::Object>();
  return std::optional<json::Object>(asSession(**found, kind, {}));
}

// Also used for the entries of jumpHosts, which have the same host, user and port members. A host
// takes precedence over a serial device.
std::string profileDestination(const json::Node& p) {
  const std::string host = profileField(p, "host");
  if (host.empty()) {
    const std::string device = profileField(p, "serialDevice");
    return device.empty() ? "-" : device;
  }
  const std::string user = profileField(p, "user");
  const std::string port = profileField(p, "port");
  // A colon in the host marks an IPv6 address, and the brackets keep its colons apart from the one
  // before the port.
  const std::string shownHost = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  std::string d = user.empty() ? shownHost : user + "@" + shownHost;
  // Port 0 counts as not set: "ana" at "db" with port 0 shows as "ana@db".
  if (!port.empty() && port != "0") d += ":" + port;
  return d;
}

// Works in two passes, because the column widths are known only after the last row. Cells go
// through printable before they are measured, so the width belongs to the text actually shown.
std::string profileTable(const std::vector<json::Node>& profiles) {
  std::vector<std::array<std::string, 4>> rows;
  std::array<std::size_t, 4> width{};
  for (const auto& p : profiles) {
    rows.push_back({printable(profileField(p, "name")), printable(profileField(p, "kind")),
                    printable(profileDestination(p)), printable(profileField(p, "id"))});
    for (std::size_t i = 0; i < 4; ++i) width[i] = std::max(width[i], displayWidth(rows.back()[i]));
  }
  std::string out;
  for (const auto& r : rows) {
    // Two columns separate the cells: with a widest name of 4, the name "a" is followed by five
    // spaces. The id comes last and gets no padding, so lines do not end in blanks.
    for (std::size_t i = 0; i < 3; ++i) out += pad(r[i], width[i] + 2);
    out += r[3] + "\n";
  }
  return out;
}

// Fields come in the order the profile holds them. Lists and objects other than jumpHosts have no
// text in profileField, so they are left out.
std::string profileDetails(const json::Node& p) {
  std::string out;
  for (const auto& [k, v] : p.members) {
    std::string value;
    if (k == "jumpHosts") {
      for (const auto& j : v.items) {
        if (!value.empty()) value += ", ";
        value += profileDestination(j);
        if (const std::string key = profileField(j, "keyPath"); !key.empty()) value += " (" + key + ")";
      }
    } else {
      value = profileField(p, k);
      // False and 0 count as not set and are hidden, except that an id of "0" is still a real id.
      if (value == "false" || (value == "0" && k != "id")) value.clear();
    }
    if (!value.empty()) out += printable(k) + ": " + printable(value) + "\n";
  }
  return out;
}

}  // namespace kv::cli
