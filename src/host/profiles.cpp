// The profile and workspace ops. They run inline: the store holds its database only briefly.
#include "host/app.h"
#include "store/profile_json.h"
#include "store/store.h"

namespace kv::host {

namespace {
const Error kBadPaging("paginação de perfis inválida");
const Error kNoStore("armazenamento de perfis indisponível");
constexpr int64_t kDefaultLimit = 100;
constexpr int64_t kMaxLimit = 200;
constexpr std::size_t kPageBudgetStart = 1024;
constexpr std::size_t kPageBudget = 4'194'304;
// Profiles past which an import hands its memory back once answered.
constexpr std::size_t kLargeImport = 1000;

json::Value profileList(const std::vector<store::Profile>& profiles, std::size_t from, std::size_t to) {
  json::Array a;
  a.reserve(to - from);
  for (std::size_t i = from; i < to; ++i) a.push_back(store::profileToValue(profiles[i]));
  return json::Value(std::move(a));
}
}  // namespace

void App::listProfiles(Request& req) {
  if (store_ == nullptr) return fail(kNoStore, req);
  auto all = store_->ListShared();
  if (!all) return fail(all.error(), req);
  const auto& profiles = **all;
  json::Message m;
  if (!req.offset && !req.limit) {
    m["profiles"] = profileList(profiles, 0, profiles.size());
    return result(std::move(m), req);
  }
  const int64_t offset = req.offset.value_or(0);
  const int64_t limit = req.limit.value_or(kDefaultLimit);
  if (offset < 0 || limit < 1 || limit > kMaxLimit) return fail(kBadPaging, req);
  const std::size_t start = std::min(static_cast<std::size_t>(offset), profiles.size());
  std::size_t end = start;
  std::size_t budget = kPageBudgetStart;
  while (end < profiles.size() && end - start < static_cast<std::size_t>(limit)) {
    const std::size_t next = budget + store::profileJsonSize(profiles[end]) + 1;
    if (next > kPageBudget) {
      if (end == start) return fail(ipc::kResponseTooLarge, req);
      break;
    }
    budget = next;
    ++end;
  }
  m["profiles"] = profileList(profiles, start, end);
  if (end < profiles.size()) m["nextOffset"] = static_cast<int64_t>(end);
  result(std::move(m), req);
}

void App::saveProfile(Request& req) {
  if (store_ == nullptr) return fail(kNoStore, req);
  auto saved = store_->Save(req.profile);
  if (!saved) return fail(saved.error(), req);
  json::Message m;
  m["profile"] = store::profileToValue(*saved);
  result(std::move(m), req);
}

void App::deleteProfile(Request& req) {
  if (store_ == nullptr) return fail(kNoStore, req);
  auto st = store_->Delete(req.profileID);
  if (!st) return fail(st.error(), req);
  result(req);
}

void App::importProfiles(Request& req) {
  if (store_ == nullptr) return fail(kNoStore, req);
  auto stored = store_->Import(req.profiles);
  if (!stored) return fail(stored.error(), req);
  json::Message m;
  m["count"] = static_cast<uint64_t>(stored->size());
  result(std::move(m), req);
  if (stored->size() > kLargeImport) {
    // The batch is stored: its copies here go before the memory is handed back.
    stored = std::vector<store::Profile>{};
    std::vector<store::Profile>().swap(req.profiles);
    giveMemoryBack();
  }
}

void App::getWorkspace(Request& req) {
  if (store_ == nullptr) return fail(kNoStore, req);
  auto settings = store_->Workspace();
  if (!settings) return fail(settings.error(), req);
  json::Message m;
  if (*settings) {
    m["settings"] = json::Raw{**settings};
  } else {
    m["settings"] = nullptr;
  }
  result(std::move(m), req);
}

void App::saveWorkspace(Request& req) {
  if (store_ == nullptr) return fail(kNoStore, req);
  auto count = store_->SaveWorkspace(req.settings.value_or(""), req.profiles);
  if (!count) return fail(count.error(), req);
  json::Message m;
  m["count"] = static_cast<uint64_t>(*count);
  result(std::move(m), req);
}

}  // namespace kv::host
