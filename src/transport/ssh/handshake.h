// authenticateSSHBound: one SSH handshake and authentication over a given stream socket — the
// hop's loop, its host key checked against the trust file, its user authenticated.
#pragma once

#include <memory>
#include <string>

#include "transport/challenge.h"
#include "transport/config.h"
#include "transport/ssh/address.h"
#include "transport/ssh/loop.h"
#include "util/context.h"
#include "util/fdwait.h"
#include "util/result.h"

namespace kv::transport::ssh {

// "A chave SSH foi aberta, mas o servidor recusou a autenticação. ..." (a kIdentityError).
const Error& keyRefused();

// Runs the handshake of one hop over `fd` (the TCP connection of the first hop, or our end of the
// socket pair of a later one; `owned` is closed with the session, see Loop::start). The host key goes
// to verifyHostKey with `endpoint.text`, `remote` and the hop's user; with `fingerprint` the accepted
// key's fingerprint is stored there (an empty slot) or must equal it, and the loop then cuts the
// session if the server ever shows another key. Errors: the verifier's, the authentication's (the
// key-refused identity error replaces "unable to authenticate" once a key file was loaded), or
// certificateNotAccepted() when certificate mode got in without the certificate.
Result<std::shared_ptr<Loop>> authenticateSSHBound(Context& ctx, UniqueFd::Handle fd, UniqueFd owned, const Endpoint& endpoint,
                                                   const std::string& remote, const Ask& ask, std::string* fingerprint,
                                                   const Config& config);

}  // namespace kv::transport::ssh
