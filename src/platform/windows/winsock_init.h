// Winsock start-up and error texts shared by the Windows socket files.
#pragma once

#include <string>

#include "platform/wait/os_wait.h"

namespace kv::platform {

// winsockReady() (platform/wait/os_wait.h) is the process's one WSAStartup.

// The system's text of a Winsock error code, without its line end and final period
// ("error N" when the system has none).
std::string winsockErrorText(int code);

}  // namespace kv::platform
