/*
 * Builds the immutable nodes behind Error values and matches them by identity: each factory fills
 * a fresh node, then shares it as const, and is() walks the causes that wrap() linked, comparing
 * identity pointers and not texts.
 */
#include "util/error.h"

namespace kv {

Error::Error(std::string text) : node_(std::make_shared<Node>(Node{std::move(text), nullptr, nullptr})) {}

Error Error::sentinel(std::string text) {
  auto node = std::make_shared<Node>(Node{std::move(text), nullptr, nullptr});
  // The node's address exists only after allocation, so the identity is filled in here, before the
  // node becomes const.
  node->identity = node.get();
  return Error(std::shared_ptr<const Node>(std::move(node)));
}

Error Error::withIdentity(const Error& identity, std::string text) {
  auto node = std::make_shared<Node>(Node{std::move(text), nullptr, identity.node_->identity});
  return Error(std::shared_ptr<const Node>(std::move(node)));
}

Error Error::wrap(std::string_view prefix, const Error& cause) {
  std::string text;
  text.reserve(prefix.size() + 2 + cause.text().size());
  text.append(prefix).append(": ").append(cause.text());
  auto node = std::make_shared<Node>(Node{std::move(text), std::make_shared<const Error>(cause), nullptr});
  return Error(std::shared_ptr<const Node>(std::move(node)));
}

bool Error::is(const Error& target) const {
  const void* want = target.node_->identity;
  // Without this check a null identity would equal the null of any plain or wrapping node.
  if (want == nullptr) return false;
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->node_->identity == want) return true;
  }
  return false;
}

}  // namespace kv
