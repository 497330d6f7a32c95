// The profile store on real SQLite databases in temporary directories: opening and locking,
// migration of every old schema version, upserts, all-or-nothing imports, workspace limits and
// damaged rows.
#include "store/store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "store/id.h"
#include "store/schema.h"

namespace kv::store {
namespace {

namespace fs = std::filesystem;

// A fresh directory for one test, removed with its contents at the end. The tests declare it
// before the store or RawDb that uses it, so those are destroyed first and close their files
// before the directory goes.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "kv-store-XXXXXX").string();
    // mkdtemp replaces the X's in the buffer itself, so tmpl holds the real name afterwards.
    // Without a directory nothing here can run, hence the abort.
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload reports failure without throwing, which a destructor must not do.
    fs::remove_all(path_, ec);
  }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A second, direct connection for building old databases and inspecting what the store wrote.
class RawDb {
 public:
  explicit RawDb(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) ADD_FAILURE() << sqlite3_errmsg(db_);
  }
  // SQLite may hand out a handle even when opening failed, and that handle must be closed too;
  // closing null does nothing.
  ~RawDb() { sqlite3_close(db_); }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  void exec(const std::string& text) {
    char* msg = nullptr;
    if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) ADD_FAILURE() << text << ": " << msg;
    sqlite3_free(msg);
  }
  int64_t integer(const std::string& text) {
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, text.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
    // Returns the first column of the first row, or -1 when there is no row, which no count
    // expected below can equal.
    int64_t v = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
    sqlite3_finalize(st);
    return v;
  }
  // Inserts one row with the given columns and values (text or integer).
  using Cell = std::variant<int64_t, std::string>;
  // Cells match columns by position. Names are pasted into the text because SQL parameters can
  // stand for values but not for identifiers. The function returns void because ASSERT_EQ leaves
  // it with a plain return.
  void insert(const std::string& table, const std::vector<std::string>& cols, const std::vector<Cell>& vals) {
    std::string text = "INSERT INTO " + table + " (";
    std::string marks;
    for (std::size_t i = 0; i < cols.size(); ++i) {
      text += (i ? "," : "") + cols[i];
      marks += i ? ",?" : "?";
    }
    text += ") VALUES (" + marks + ")";
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db_, text.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
    for (std::size_t i = 0; i < vals.size(); ++i) {
      const int idx = static_cast<int>(i + 1);
      if (const auto* n = std::get_if<int64_t>(&vals[i])) sqlite3_bind_int64(st, idx, *n);
      else sqlite3_bind_text(st, idx, std::get<std::string>(vals[i]).c_str(), -1, SQLITE_TRANSIENT);
    }
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE) << sqlite3_errmsg(db_);
    sqlite3_finalize(st);
  }

 private:
  sqlite3* db_ = nullptr;
};

std::unique_ptr<Store> mustOpen(const std::string& dir) {
  auto s = Store::Open(dir);
  // GoogleTest evaluates the streamed part on failure alone, so error() is not called on a
  // successful result.
  EXPECT_TRUE(s.ok()) << s.error().text();
  return s.ok() ? std::move(*s) : nullptr;
}

std::vector<Profile> mustList(Store& s) {
  auto l = s.List();
  EXPECT_TRUE(l.ok()) << l.error().text();
  return l.ok() ? *l : std::vector<Profile>{};
}

// A store that does open is closed again on return, so the lock is free for the next attempt.
// "opened" matches none of the expected messages, so an unexpected success shows up as a mismatch.
std::string openError(const std::string& dir) {
  auto s = Store::Open(dir);
  return s.ok() ? "opened" : s.error().text();
}

// symlink_status looks at the path itself, so a link would not pass with the permissions of its
// target.
fs::perms permsOf(const std::string& path) { return fs::symlink_status(path).permissions() & fs::perms::mask; }

// Leaves the id empty, so Save and Import create a new row, and sets no port, which normalisation
// fills in.
Profile sshProfile(const std::string& name, const std::string& host = "server") {
  Profile p;
  p.kind = "ssh";
  p.name = name;
  p.host = host;
  p.user = "ana";
  return p;
}

// ---- opening and locking ----

TEST(StoreOpen, NewDirectoryLayout) {
  TempDir tmp;
  const std::string dir = tmp / "a/b/data";
  auto s = mustOpen(dir);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Dir(), dir);
  // The parent "a/b" is checked as well: directories created on the way to the data directory must
  // be just as private.
  for (const auto& d : {tmp / "a/b", dir}) EXPECT_EQ(permsOf(d), fs::perms::owner_all) << d;
  for (const char* f : {"core.lock", "profiles.sqlite"}) {
    EXPECT_EQ(permsOf(dir + "/" + f), fs::perms::owner_read | fs::perms::owner_write) << f;
  }
  s->Close();
  RawDb db(dir + "/profiles.sqlite");
  EXPECT_EQ(db.integer("PRAGMA user_version"), 5);
  EXPECT_EQ(db.integer("SELECT count(*) FROM pragma_table_info('profiles')"), 24);
  EXPECT_EQ(db.integer("SELECT count(*) FROM sqlite_master WHERE name='workspace'"), 1);
  // No table named profiles_v5 may be left behind; the migration tests check the same.
  EXPECT_EQ(db.integer("SELECT count(*) FROM sqlite_master WHERE name='profiles_v5'"), 0);
}

TEST(StoreOpen, PathMadeAbsoluteAndClean) {
  TempDir tmp;
  const fs::path before = fs::current_path();
  // The current directory belongs to the whole process, so it is put back before the first
  // assertion, which could leave the test early.
  fs::current_path(tmp.path());
  // "x" does not exist, so ".." has to be resolved on the text of the path alone. "x/../rel/"
  // becomes "rel/", and then the trailing separator is dropped.
  auto s = Store::Open("x/../rel/");
  fs::current_path(before);
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ((*s)->Dir(), tmp / "rel");
  EXPECT_TRUE(fs::exists(tmp / "rel/profiles.sqlite"));
}

TEST(StoreOpen, ExistingDirectoryAndDatabaseNarrowed) {
  TempDir tmp;
  const std::string dir = tmp / "data";
  fs::create_directory(dir);
  // The directory starts open to everyone and the database file, made next, is readable by others.
  // That file is empty, which SQLite accepts as a new database, so Open has to go past the
  // "exists" answer and still narrow both.
  fs::permissions(dir, fs::perms::all);
  { std::ofstream(dir + "/profiles.sqlite"); }
  fs::permissions(dir + "/profiles.sqlite", fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  auto s = mustOpen(dir);
  ASSERT_TRUE(s);
  EXPECT_EQ(permsOf(dir), fs::perms::owner_all);
  EXPECT_EQ(permsOf(dir + "/profiles.sqlite"), fs::perms::owner_read | fs::perms::owner_write);
}

TEST(StoreOpen, InvalidDataDirectory) {
  TempDir tmp;
  fs::create_directory(tmp / "real");
  fs::create_directory_symlink(tmp / "real", tmp / "link");
  { std::ofstream(tmp / "file"); }
  // A link to a real directory, a plain file, and a path below a plain file give the same message.
  for (const auto& dir : {tmp / "link", tmp / "file", tmp / "file/sub"}) {
    EXPECT_EQ(openError(dir), "diretório de dados inválido") << dir;
  }
  // Nothing may have been written through the link before it was refused.
  EXPECT_TRUE(fs::is_empty(tmp / "real"));
}

TEST(StoreOpen, SecondOpenRefusedUntilClose) {
  TempDir tmp;
  auto first = mustOpen(tmp.path());
  ASSERT_TRUE(first);
  EXPECT_EQ(openError(tmp.path()), "outro núcleo usa este diretório de dados");
  // Another spelling of the same directory must meet the same lock: the trailing "/." is removed
  // when the path is normalised.
  EXPECT_EQ(openError(tmp.path() + "/."), "outro núcleo usa este diretório de dados");
  first->Close();
  first->Close();  // harmless
  // The object outlives its database; List finds db_ null and returns an error instead of using a
  // closed connection.
  auto l = first->List();
  EXPECT_FALSE(l.ok());
  auto second = mustOpen(tmp.path());
  EXPECT_TRUE(second);
}

TEST(StoreOpen, NewerVersionRefusedAndUnlocked) {
  TempDir tmp;
  {
    RawDb db(tmp / "profiles.sqlite");
    // Version 6 is one above kSchemaVersion, the lowest that must be refused.
    db.exec("CREATE TABLE profiles (id TEXT PRIMARY KEY); PRAGMA user_version = 6");
  }
  // The failed open released the lock: the second attempt meets the same cause again.
  EXPECT_EQ(openError(tmp.path()), "versão do banco de perfis não suportada: 6");
  EXPECT_EQ(openError(tmp.path()), "versão do banco de perfis não suportada: 6");
  // Opened after both refusals to show that neither of them changed the version.
  RawDb db(tmp / "profiles.sqlite");
  EXPECT_EQ(db.integer("PRAGMA user_version"), 6);
}

// ---- migration ----

Profile sshFixture() {
  Profile p;
  p.id = "11111111-1111-4111-8111-111111111111";
  p.name = "Web";
  p.kind = "ssh";
  p.host = "web.lan";
  p.user = "ana";
  p.port = 2222;
  p.keyPath = "C:\\k\\id";
  p.workingDirectory = "/srv";
  p.group = "Prod";
  p.favorite = true;
  p.jumpHosts = {JumpHost{"bastion", "ops", 22, "k2"}};
  return p;
}

Profile serialFixture() {
  Profile p;
  p.id = "22222222-2222-4222-8222-222222222222";
  p.name = "Console";
  p.kind = "serial";
  p.serialDevice = "COM4";
  p.baudRate = 115200;
  p.dataBits = 7;
  p.stopBits = 2;
  p.parity = "even";
  p.flowControl = "xonxoff";
  p.serialDTR = true;
  p.serialIdentity = "0403:6001:A5";
  // Where the old table has telnet_enter, an empty text must come back empty and not be replaced
  // by a default.
  p.telnetEnter = "";
  return p;
}

// How each column of the table holds a Profile field, for writing old rows and predicting them.
struct ColumnField {
  std::string name;
  std::string type;  // old-schema definition
  std::function<RawDb::Cell(const Profile&)> value;
  std::function<void(Profile& to, const Profile& from)> copy;
};

// Builds the entry for one text column: the pointer to member is avoided by pasting the field name
// into two lambdas, one that reads the cell to insert and one that copies the field into the
// expected profile.
#define KV_TEXT(col, field) \
  ColumnField { col, "TEXT NOT NULL DEFAULT ''", [](const Profile& p) { return RawDb::Cell(p.field); }, \
                [](Profile& t, const Profile& f) { t.field = f.field; } }
// The cast to int64_t also covers the bool fields, so favorite is written as 1 or 0, the form the
// store itself uses.
#define KV_INT(col, field) \
  ColumnField { col, "INTEGER NOT NULL DEFAULT 0", [](const Profile& p) { return RawDb::Cell(int64_t(p.field)); }, \
                [](Profile& t, const Profile& f) { t.field = f.field; } }

const std::vector<ColumnField>& columnFields() {
  static const std::vector<ColumnField> cols = {
      {"id", "TEXT PRIMARY KEY", [](const Profile& p) { return RawDb::Cell(p.id); },
       [](Profile& t, const Profile& f) { t.id = f.id; }},
      KV_TEXT("name", name), KV_TEXT("kind", kind), KV_TEXT("host", host), KV_TEXT("user", user),
      KV_INT("port", port), KV_TEXT("key_path", keyPath), KV_TEXT("working_directory", workingDirectory),
      KV_TEXT("serial_device", serialDevice), KV_INT("baud_rate", baudRate), KV_INT("data_bits", dataBits),
      KV_INT("stop_bits", stopBits), KV_TEXT("parity", parity), KV_TEXT("flow_control", flowControl),
      KV_TEXT("profile_group", group), KV_INT("favorite", favorite),
      {"jump_hosts", "TEXT NOT NULL DEFAULT '[]'",
       [](const Profile& p) {
         std::string text = "[";
         for (const auto& j : p.jumpHosts) {
           // The size is above 1 once an entry follows the "[", and from then on a comma is
           // needed. Values are pasted without JSON escaping, so the hops in a fixture must hold
           // no quotes or backslashes. The SSH fixture gives
           // [{"host":"bastion","user":"ops","port":22,"keyPath":"k2"}].
           text += (text.size() > 1 ? "," : "") + std::string("{\"host\":\"") + j.host + "\",\"user\":\"" + j.user +
                   "\",\"port\":" + std::to_string(j.port) + ",\"keyPath\":\"" + j.keyPath + "\"}";
         }
         return RawDb::Cell(text + "]");
       },
       [](Profile& t, const Profile& f) { t.jumpHosts = f.jumpHosts; }},
      KV_INT("serial_dtr", serialDTR), KV_INT("serial_rts", serialRTS), KV_TEXT("serial_identity", serialIdentity),
      KV_TEXT("telnet_enter", telnetEnter), KV_TEXT("rdp_size", rdpSize), KV_INT("rdp_clipboard", rdpClipboard),
      KV_TEXT("local_shell", localShell),
  };
  return cols;
}

// Cuts at each comma and adds the rest after the loop: "id,name" pushes "id" at the comma in
// position 2, then "name" from position 3. An empty list would give one empty name, which fieldOf
// rejects.
std::vector<std::string> splitColumns(const std::string& list) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t comma; (comma = list.find(',', start)) != std::string::npos; start = comma + 1) {
    out.push_back(list.substr(start, comma - start));
  }
  out.push_back(list.substr(start));
  return out;
}

const ColumnField& fieldOf(const std::string& col) {
  for (const auto& c : columnFields()) {
    if (c.name == col) return c;
  }
  ADD_FAILURE() << "no column " << col;
  // The function must return a reference and has none to give, so a recorded failure is not
  // enough.
  std::abort();
}

// Writes a database of an old layout holding the fixtures, and returns what List must show.
std::vector<Profile> buildOldDatabase(const std::string& path, const std::vector<std::string>& cols, int version) {
  // Closed when the function returns, so the store later opens a finished file with no other
  // connection on it.
  RawDb db(path);
  std::string create = "CREATE TABLE profiles (";
  for (std::size_t i = 0; i < cols.size(); ++i) create += (i ? ", " : "") + cols[i] + " " + fieldOf(cols[i]).type;
  db.exec(create + ")");
  std::vector<Profile> expected;
  for (const Profile& fixture : {sshFixture(), serialFixture()}) {
    std::vector<RawDb::Cell> vals;
    // Starts as a default Profile and receives the columns present in this layout. What the old
    // table lacks therefore has to come out of the migration as the default of its field.
    Profile want;
    // readRow sets this flag on each row it returns, so the expected profiles need it even when
    // the route is empty.
    want.jumpHostsSet = true;
    for (const auto& c : cols) {
      vals.push_back(fieldOf(c).value(fixture));
      fieldOf(c).copy(want, fixture);
    }
    db.insert("profiles", cols, vals);
    expected.push_back(want);
  }
  db.exec("PRAGMA user_version = " + std::to_string(version));
  // List order: by name without case ("Console" before "Web").
  std::swap(expected[0], expected[1]);
  return expected;
}

TEST(StoreMigration, EveryOldVersionKeepsItsRows) {
  for (int version = 1; version <= 4; ++version) {
    SCOPED_TRACE(version);
    TempDir tmp;
    // The layout comes from oldColumns, the store's own list for that version.
    const auto expected = buildOldDatabase(tmp / "profiles.sqlite", splitColumns(oldColumns(version)), version);
    auto s = mustOpen(tmp.path());
    ASSERT_TRUE(s);
    EXPECT_EQ(mustList(*s), expected);
    s->Close();

    RawDb db(tmp / "profiles.sqlite");
    EXPECT_EQ(db.integer("PRAGMA user_version"), 5);
    EXPECT_EQ(db.integer("SELECT count(*) FROM pragma_table_info('profiles')"), 24);
    EXPECT_EQ(db.integer("SELECT count(*) FROM sqlite_master WHERE name='profiles_v5'"), 0);
    // The new table carries the constraints of the current schema.
    EXPECT_EQ(db.integer("SELECT count(*) FROM sqlite_master WHERE name='profiles' AND sql LIKE '%CHECK(kind IN%'"), 1);
  }
}

TEST(StoreMigration, Version5GainsLocalShell) {
  TempDir tmp;
  std::vector<std::string> cols;
  for (const auto& c : columnFields()) {
    // Builds a table already marked version 5 but with 23 columns. The version number cannot
    // reveal the missing column here, so opening has to notice it in the table itself.
    if (c.name != "local_shell") cols.push_back(c.name);
  }
  const auto expected = buildOldDatabase(tmp / "profiles.sqlite", cols, 5);
  auto s = mustOpen(tmp.path());
  ASSERT_TRUE(s);
  EXPECT_EQ(mustList(*s), expected);
  Profile local;
  local.kind = "local";
  local.localShell = "cmd";
  auto saved = s->Save(local);
  ASSERT_TRUE(saved.ok()) << saved.error().text();
  // The two migrated fixtures plus the local profile just saved.
  EXPECT_EQ(mustList(*s).size(), 3u);
}

TEST(StoreMigration, FailedCopyLeavesOldDatabase) {
  TempDir tmp;
  {
    RawDb db(tmp / "profiles.sqlite");
    db.exec("CREATE TABLE profiles (id TEXT PRIMARY KEY, name TEXT NOT NULL, kind TEXT NOT NULL, host TEXT NOT NULL, "
            "user TEXT NOT NULL, port INTEGER NOT NULL, key_path TEXT NOT NULL, working_directory TEXT NOT NULL)");
    // Row 'a' is acceptable and row 'b' has a kind that the new table's CHECK refuses, so the copy
    // fails because of the data and not the layout.
    db.exec("INSERT INTO profiles VALUES ('a','A','ssh','h','u',22,'',''), ('b','B','gopher','h','u',70,'','')");
    db.exec("PRAGMA user_version = 1");
  }
  const std::string err = openError(tmp.path());
  // rfind with position 0 tests for a prefix. The rest of SQLite's message is left open.
  EXPECT_EQ(err.rfind("CHECK constraint failed", 0), 0u) << err;
  // The old version number, both rows and the absence of profiles_v5 together show that the whole
  // migration was undone.
  RawDb db(tmp / "profiles.sqlite");
  EXPECT_EQ(db.integer("PRAGMA user_version"), 1);
  EXPECT_EQ(db.integer("SELECT count(*) FROM profiles"), 2);
  EXPECT_EQ(db.integer("SELECT count(*) FROM sqlite_master WHERE name='profiles_v5'"), 0);
}

// ---- profiles ----

TEST(StoreProfiles, SaveCreatesThenUpdates) {
  TempDir tmp;
  auto s = mustOpen(tmp.path());
  ASSERT_TRUE(s);
  auto created = s->Save(sshProfile(""));
  ASSERT_TRUE(created.ok()) << created.error().text();
  // 32 hexadecimal digits and 4 hyphens.
  EXPECT_EQ(created->id.size(), 36u);
  EXPECT_EQ(created->name, "ana@server");
  EXPECT_EQ(created->port, 22);

  Profile changed = *created;
  changed.name = "Renamed";
  // A hop with port 0 is stored with port 22, which the check on the listed profile below
  // confirms.
  changed.jumpHosts = {JumpHost{"j", "u", 0, ""}};
  auto updated = s->Save(changed);
  ASSERT_TRUE(updated.ok()) << updated.error().text();
  EXPECT_EQ(updated->id, created->id);
  const auto all = mustList(*s);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0], *updated);
  EXPECT_EQ(all[0].jumpHosts[0].port, 22);

  // A failing save changes nothing.
  Profile bad = *updated;
  // Above 65535, the highest TCP port, so normalisation refuses it before the database is touched.
  bad.port = 70000;
  auto refused = s->Save(bad);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "porta SSH inválida");
  EXPECT_EQ(mustList(*s), all);
}

TEST(StoreProfiles, ListOrderIgnoresCase) {
  TempDir tmp;
  auto s = mustOpen(tmp.path());
  ASSERT_TRUE(s);
  for (const char* name : {"gamma", "alpha", "Beta"}) ASSERT_TRUE(s->Save(sshProfile(name)).ok());
  Profile b = sshProfile("beta");
  // The smallest id that formatUUID can produce (see the all-zero case in StoreIds), so it sorts
  // before the random id of "Beta". Saving an unknown id inserts a row under that id.
  b.id = "00000000-0000-4000-8000-000000000000";
  ASSERT_TRUE(s->Save(b).ok());
  std::vector<std::string> names;
  for (const auto& p : mustList(*s)) names.push_back(p.name);
  // "Beta" and "beta" are equal without case: the smaller id comes first.
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "beta", "Beta", "gamma"}));
}

TEST(StoreProfiles, ImportIsAllOrNothing) {
  TempDir tmp;
  auto s = mustOpen(tmp.path());
  ASSERT_TRUE(s);
  // The bad profile is in the middle: "one" before it is valid and must not be stored either. The
  // position in the message counts from 1.
  auto bad = s->Import({sshProfile("one"), sshProfile("two", "a@b"), sshProfile("three")});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "perfil 2: informe host e usuário SSH");
  EXPECT_TRUE(mustList(*s).empty());

  Profile carried = sshProfile("one");
  carried.id = "33333333-3333-4333-8333-333333333333";
  // The same profile twice, with the same id. Both can be stored because Import gives each copy an
  // id of its own.
  auto good = s->Import({carried, carried});
  ASSERT_TRUE(good.ok()) << good.error().text();
  ASSERT_EQ(good->size(), 2u);
  EXPECT_NE((*good)[0].id, carried.id);
  EXPECT_NE((*good)[0].id, (*good)[1].id);
  EXPECT_EQ(mustList(*s).size(), 2u);
}

// A database trigger refuses one row, so the failure comes from SQLite in the middle of a batch.
void addRefusingTrigger(const std::string& dir) {
  RawDb db(dir + "/profiles.sqlite");
  // The trigger is part of the database file, so it stays in force when the store opens it later.
  // RAISE(ABORT) makes its text the error message, which the tests compare.
  db.exec("CREATE TRIGGER refuse BEFORE INSERT ON profiles WHEN NEW.name='boom' "
          "BEGIN SELECT RAISE(ABORT, 'boom refused'); END");
}

TEST(StoreProfiles, InsertFailureRollsBackTheBatch) {
  TempDir tmp;
  // The returned pointer is discarded, so the store closes at the end of this statement and the
  // file is free for the direct connection.
  mustOpen(tmp.path());  // creates the schema, closed again at once
  addRefusingTrigger(tmp.path());
  auto s = mustOpen(tmp.path());
  ASSERT_TRUE(s);
  // "fine" goes in before "boom" is refused, so the empty list below proves a rollback and not
  // merely an early refusal.
  auto imported = s->Import({sshProfile("fine"), sshProfile("boom")});
  ASSERT_FALSE(imported.ok());
  EXPECT_EQ(imported.error().text(), "boom refused");
  EXPECT_TRUE(mustList(*s).empty());

  ASSERT_TRUE(s->SaveWorkspace(R"({"version":1,"old":true})", {}).ok());
  // Settings and profiles share one transaction: the refused row must also take back the new
  // settings, leaving the "old" document in place.
  auto ws = s->SaveWorkspace(R"({"version":1,"new":true})", {sshProfile("fine"), sshProfile("boom")});
  ASSERT_FALSE(ws.ok());
  EXPECT_EQ(ws.error().text(), "boom refused");
  EXPECT_TRUE(mustList(*s).empty());
  auto settings = s->Workspace();
  ASSERT_TRUE(settings.ok());
  EXPECT_EQ(**settings, R"({"version":1,"old":true})");
}

TEST(StoreProfiles, Delete) {
  TempDir tmp;
  auto s = mustOpen(tmp.path());
  ASSERT_TRUE(s);
  auto kept = s->Save(sshProfile("kept"));
  auto gone = s->Save(sshProfile("gone"));
  ASSERT_TRUE(kept.ok() && gone.ok());
  auto empty = s->Delete("");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().text(), "identificador do perfil inválido");
  // A well-formed id that belongs to no profile.
  EXPECT_TRUE(s->Delete("44444444-4444-4444-8444-444444444444").ok());
  EXPECT_TRUE(s->Delete(gone->id).ok());
  const auto all = mustList(*s);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].id, kept->id);
}

TEST(StoreProfiles, RouteColumn) {
  // Each text goes straight into the jump_hosts column. "null" reads as an empty route, keys match
  // without regard to case, unknown keys are ignored and a null entry becomes a default hop. Other
  // JSON types, a port given as text or as a fraction, and an empty column are errors.
  const struct {
    std::string json;
    std::string error;  // empty: the route below is read
    std::vector<JumpHost> route;
  } cases[] = {
      {"null", "", {}},
      {"[]", "", {}},
      {R"([{"HOST":"h","User":"u","port":2,"keypath":"k","extra":1}, null])", "", {JumpHost{"h", "u", 2, "k"}, JumpHost{}}},
      {"not json", "rota inválida no perfil p1: ", {}},
      {"", "rota inválida no perfil p1: ", {}},
      {R"({"host":"h"})", "rota inválida no perfil p1: ", {}},
      {R"([{"port":"22"}])", "rota inválida no perfil p1: ", {}},
      {R"([{"port":2.5}])", "rota inválida no perfil p1: ", {}},
      {"[1]", "rota inválida no perfil p1: ", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    TempDir tmp;
    mustOpen(tmp.path());
    {
      RawDb db(tmp / "profiles.sqlite");
      // Row p0 leaves jump_hosts to the table's default and is readable. Its name "a" sorts before
      // "b", so p1 is at index 1 below, and in the failing cases a good row precedes the damaged
      // one.
      db.insert("profiles", {"id", "name", "kind", "host", "user", "port", "key_path", "working_directory"},
                {std::string("p0"), std::string("a"), std::string("ssh"), std::string("h"), std::string("u"),
                 int64_t{22}, std::string(), std::string()});
      db.insert("profiles",
                {"id", "name", "kind", "host", "user", "port", "key_path", "working_directory", "jump_hosts"},
                {std::string("p1"), std::string("b"), std::string("ssh"), std::string("h"), std::string("u"),
                 int64_t{22}, std::string(), std::string(), c.json});
    }
    auto s = mustOpen(tmp.path());
    ASSERT_TRUE(s);
    auto l = s->List();
    if (c.error.empty()) {
      ASSERT_TRUE(l.ok()) << l.error().text();
      ASSERT_EQ(l->size(), 2u);
      EXPECT_TRUE((*l)[1].jumpHostsSet);
      EXPECT_EQ((*l)[1].jumpHosts, c.route);
    } else {
      ASSERT_FALSE(l.ok());  // no partial list
      EXPECT_EQ(l.error().text().rfind(c.error, 0), 0u) << l.error().text();
      // The expected text is just the prefix, so a longer message shows that the cause from
      // decodeRoute was appended.
      EXPECT_GT(l.error().text().size(), c.error.size());
    }
  }
}

// Concurrent callers share one connection: a rolled-back batch of one must not take in (and so
// lose) the save of another.
TEST(StoreProfiles, ConcurrentCallersDoNotShareTransactions) {
  TempDir tmp;
  mustOpen(tmp.path());
  addRefusingTrigger(tmp.path());
  auto s = mustOpen(tmp.path());
  ASSERT_TRUE(s);
  constexpr int kRounds = 60;
  std::thread failing([&] {
    for (int i = 0; i < kRounds; ++i) {
      // Each round inserts two good rows before the refused one, which keeps a transaction open
      // for a while and gives a concurrent Save the chance to fall inside it.
      EXPECT_FALSE(s->Import({sshProfile("ok"), sshProfile("ok"), sshProfile("boom")}).ok());
    }
  });
  for (int i = 0; i < kRounds; ++i) ASSERT_TRUE(s->Save(sshProfile("saved" + std::to_string(i))).ok());
  // The list is counted after the last failing import has finished, so none of its rows can still
  // be pending.
  failing.join();
  // Fewer than 60 would mean that a rollback took saved rows with it; more would mean that "ok"
  // rows of a failed import survived.
  EXPECT_EQ(mustList(*s).size(), static_cast<std::size_t>(kRounds));
}

// ---- workspace ----

TEST(StoreWorkspace, StoredBytesAndCount) {
  TempDir tmp;
  auto s = mustOpen(tmp.path());
  ASSERT_TRUE(s);
  auto none = s->Workspace();
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  // Blanks, a line break and the characters <, & and > are there to expose a store that reformats
  // or escapes the document instead of keeping its bytes.
  const std::string settings = "{ \"version\" : 1,\n  \"macros\": [\"<a&b>\"] }";
  auto count = s->SaveWorkspace(settings, {sshProfile("w1"), sshProfile("w2")});
  ASSERT_TRUE(count.ok()) << count.error().text();
  EXPECT_EQ(*count, 2u);
  auto got = s->Workspace();
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ(**got, settings);
  EXPECT_EQ(mustList(*s).size(), 2u);

  // The settings are valid and the second profile is not. The call must keep the earlier settings
  // and add neither profile.
  auto bad = s->SaveWorkspace(R"({"version":1})", {sshProfile("w3"), sshProfile("w4", "")});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "perfil 2: informe host e usuário SSH");
  EXPECT_EQ(**s->Workspace(), settings);
  EXPECT_EQ(mustList(*s).size(), 2u);
}

TEST(StoreWorkspace, VersionRule) {
  TempDir tmp;
  auto s = mustOpen(tmp.path());
  ASSERT_TRUE(s);
  // The key matches without regard to case, and of two such keys the last one counts: 2 then 1 is
  // accepted, 1 then 2 is refused. The value must be the integer 1, not 1.0 or "1", and the text
  // must be one complete JSON object with nothing after it.
  const struct {
    std::string settings;
    bool accepted;
  } cases[] = {
      {R"({"version":1})", true},        {R"({"Version":1,"x":[1,2]})", true},
      {R"({"version":2,"version":1})", true},
      {R"({})", false},                  {R"({"version":2})", false},         {R"({"version":"1"})", false},
      {R"({"version":1.0})", false},     {R"({"version":null})", false},      {R"({"version":1,"version":2})", false},
      {"[1]", false},                    {"null", false},                     {"\"x\"", false},
      {"", false},                       {"{\"version\":1", false},           {R"({"version":1} x)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    // Each attempt carries one profile, so the final count also shows that the refused documents
    // added none.
    auto r = s->SaveWorkspace(c.settings, {sshProfile("v")});
    if (c.accepted) {
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(**s->Workspace(), c.settings);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), "versão de preferências inválida");
    }
  }
  EXPECT_EQ(mustList(*s).size(), 3u);  // one per accepted document
}

// {"version":1,"pad":"xxx..."} of exactly `compact` bytes, with `blanks` spaces of layout added.
std::string sizedSettings(std::size_t compact, std::size_t blanks) {
  const std::string head = "{\"version\":1,\"pad\":\"";
  const std::string tail = "\"}";
  // head is 20 bytes and tail 2, so the padding is compact - 22 characters: 3145706 for the 3 MiB
  // limit. compact must be at least 22, or the unsigned subtraction wraps around. The blanks stand
  // before the opening brace, where JSON ignores them.
  return std::string(blanks, ' ') + head + std::string(compact - head.size() - tail.size(), 'x') + tail;
}

TEST(StoreWorkspace, SizeLimitOnCompactForm) {
  TempDir tmp;
  auto s = mustOpen(tmp.path());
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->SaveWorkspace(R"({"version":1,"first":1})", {}).ok());

  // One byte over the limit even without any blanks.
  auto over = s->SaveWorkspace(sizedSettings(kMaxWorkspaceBytes + 1, 0), {sshProfile("lost")});
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().text(), "preferências e macros excedem 3 MiB");
  EXPECT_EQ(**s->Workspace(), R"({"version":1,"first":1})");
  EXPECT_TRUE(mustList(*s).empty());

  // Layout white space does not count; the bytes stored are those received.
  const std::string padded = sizedSettings(kMaxWorkspaceBytes, 4096);
  // The text received is 4096 bytes longer than the limit, while its compact form meets it
  // exactly, so the limit itself is still allowed.
  auto fits = s->SaveWorkspace(padded, {sshProfile("kept")});
  ASSERT_TRUE(fits.ok()) << fits.error().text();
  EXPECT_EQ(**s->Workspace(), padded);
  EXPECT_EQ(mustList(*s).size(), 1u);
}

TEST(StoreWorkspace, CompactSize) {
  // White space counts inside strings and not outside. The second case shrinks to
  // {"a":1,"b":[1,2]}, 17 bytes. In the fourth, the escaped quote does not end the string, so the
  // blanks after it count. In the last, the backslash is itself escaped, so the next quote does
  // end the string and the later blanks are dropped.
  const struct {
    std::string json;
    std::size_t size;
  } cases[] = {
      {"{}", 2},
      {" { \"a\" : 1 ,\n\t\"b\":[ 1 , 2 ] }\r\n", 17},
      {R"({"a b":" x "})", 13},
      {R"(["q\" }  ", 1])", 13},
      {R"(["\\", 1 ])", 8},
  };
  for (const auto& c : cases) EXPECT_EQ(compactJsonSize(c.json), c.size) << c.json;
}

// ---- ids ----

TEST(StoreIds, Format) {
  std::array<uint8_t, 16> ones{};
  ones.fill(0xFF);
  // formatUUID overwrites the version and variant bits. With every input bit set, the third group
  // begins with 4 instead of f and the fourth with b; with none set, they begin with 4 and 8.
  EXPECT_EQ(formatUUID(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  EXPECT_EQ(formatUUID({}), "00000000-0000-4000-8000-000000000000");

  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string id = NewID();
    ASSERT_EQ(id.size(), 36u);
    for (std::size_t k = 0; k < id.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23) EXPECT_EQ(id[k], '-') << id;
      else EXPECT_NE(std::string("0123456789abcdef").find(id[k]), std::string::npos) << id;
    }
    // Index 14 opens the third group and holds the version digit. Index 19 opens the fourth, where
    // the two fixed variant bits leave 8, 9, a or b.
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(StoreIdsDeathTest, RandomSourceFailureStopsTheProcess) {
  // In this style the child process runs the test binary afresh instead of continuing from a fork,
  // which is sound even when other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The lambda stands in for a random source that fails. The process must end with this text on
  // standard error and not return an id built from unfilled bytes.
  EXPECT_DEATH(newIDFrom([](uint8_t*, std::size_t) { return false; }), "random UUID generation unavailable");
}

}  // namespace
}  // namespace kv::store
