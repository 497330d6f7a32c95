// Winsock start-up and error texts shared by the Windows socket files.
#pragma once

#include <string>

namespace kv::platform {

// WSAStartup once for the process: 0, or the error it gave (then every later call gives it again).
int winsockReady();

// The system's text of a Winsock error code, without its line end and final period
// ("error N" when the system has none).
std::string winsockErrorText(int code);

}  // namespace kv::platform
