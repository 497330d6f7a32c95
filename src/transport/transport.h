// The transport layer's public face: the Connection contract, its Config, the Ask callback, Open
// and the shared error identities.
#pragma once

#include "transport/challenge.h"
#include "transport/config.h"
#include "transport/connection.h"
#include "transport/errors.h"
#include "transport/open.h"
#include "transport/state.h"
