// Binding of parsed JSON objects to records, with the lenient member rules of the protocol:
// a member name binds to the field of the same name, else to the first field whose name is equal
// without regard to case; unknown members are ignored; members are applied in document order, so
// the last of duplicates wins and replaces the earlier value completely; null sets the field to its
// zero value (an optional integer to absent, a list to never created); any other JSON type than the
// field's fails the whole decode. Integers are 64-bit signed and must be written without fraction
// or exponent.
//
// Binding consumes the Node: strings are moved out of it (secrets are taken with Secret::take,
// which zeroes the tree's copy), so bind a tree once and bind a copy to keep the original.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/json.h"
#include "util/result.h"
#include "util/secret.h"

namespace kv::json {

// True when `key` equals the ASCII name `name` under simple case folding: ASCII letters in either
// case, and U+212A KELVIN SIGN and U+017F LATIN SMALL LETTER LONG S, which fold to k and s.
bool equalFold(std::string_view key, std::string_view name);

// Readers of one JSON value into one field. Each accepts null (the zero value) and its own type.
Status readString(Node& n, std::string& out);
Status readSecret(Node& n, Secret& out);
Status readBool(const Node& n, bool& out);
Status readInt(const Node& n, int64_t& out);
Status readOptionalInt(const Node& n, std::optional<int64_t>& out);

// A record's field list. Binders are built once (function-local statics) and are then immutable,
// so they may be shared between threads; a binder given to record() or list() must outlive this.
template <class T>
class Binder {
 public:
  // Applies one member value (null included) to the record.
  using Setter = std::function<Status(Node&, T&)>;

  Binder& field(std::string_view name, Setter set) {
    fields_.push_back(Entry{std::string(name), std::move(set)});
    return *this;
  }
  Binder& field(std::string_view name, std::string T::*m) {
    return field(name, [m](Node& n, T& t) { return readString(n, t.*m); });
  }
  Binder& field(std::string_view name, Secret T::*m) {
    return field(name, [m](Node& n, T& t) { return readSecret(n, t.*m); });
  }
  Binder& field(std::string_view name, bool T::*m) {
    return field(name, [m](Node& n, T& t) { return readBool(n, t.*m); });
  }
  Binder& field(std::string_view name, int64_t T::*m) {
    return field(name, [m](Node& n, T& t) { return readInt(n, t.*m); });
  }
  Binder& field(std::string_view name, std::optional<int64_t> T::*m) {
    return field(name, [m](Node& n, T& t) { return readOptionalInt(n, t.*m); });
  }

  // The value's exact bytes, whatever its type; null is kept as the text "null".
  Binder& raw(std::string_view name, std::optional<std::string> T::*m) {
    return field(name, [m](Node& n, T& t) {
      t.*m = std::string(n.raw);
      return Status{};
    });
  }

  // A nested record: null gives a zero record, an object a fresh one.
  template <class R>
  Binder& record(std::string_view name, R T::*m, const Binder<R>& rec) {
    const Binder<R>* r = &rec;
    return field(name, [m, r](Node& n, T& t) { return r->decode(n, t.*m); });
  }

  // A list of records; `created` tells an empty list from none (null or absent). A null item is a
  // zero record.
  template <class R>
  Binder& list(std::string_view name, std::vector<R> T::*m, bool T::*created, const Binder<R>& rec) {
    const Binder<R>* r = &rec;
    return field(name, [m, created, r](Node& n, T& t) -> Status {
      if (n.type == Node::Type::kNull) {
        (t.*m).clear();
        t.*created = false;
        return {};
      }
      if (n.type != Node::Type::kArray) return Error("expected a list");
      std::vector<R> items(n.items.size());
      for (std::size_t i = 0; i < n.items.size(); ++i) {
        Status st = r->decode(n.items[i], items[i]);
        if (!st.ok()) return Error::wrap("item " + std::to_string(i), st.error());
      }
      t.*m = std::move(items);
      t.*created = true;
      return {};
    });
  }

  // Index of the field `key` binds to, or npos.
  std::size_t find(std::string_view key) const {
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i].name == key) return i;
    }
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (equalFold(key, fields_[i].name)) return i;
    }
    return npos;
  }

  // Applies the members of the object `obj` to `out` in document order.
  Status bindMembers(Node& obj, T& out) const {
    for (auto& [key, v] : obj.members) {
      const std::size_t i = find(key);
      if (i == npos) continue;
      Status st = fields_[i].set(v, out);
      if (!st.ok()) return Error::wrap("member \"" + fields_[i].name + "\"", st.error());
    }
    return {};
  }

  // Decodes a whole record value into `out`, replacing it: null gives T{}, an object a fresh T
  // with its members bound, anything else fails (leaving `out` unchanged).
  Status decode(Node& n, T& out) const {
    if (n.type == Node::Type::kNull) {
      out = T{};
      return {};
    }
    if (n.type != Node::Type::kObject) return Error("expected an object");
    T fresh{};
    KV_TRY(bindMembers(n, fresh));
    out = std::move(fresh);
    return {};
  }

  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

 private:
  struct Entry {
    std::string name;
    Setter set;
  };
  std::vector<Entry> fields_;
};

}  // namespace kv::json
