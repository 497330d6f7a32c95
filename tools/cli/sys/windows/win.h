// Helpers shared by the Windows files of the front end's OS layer.
#pragma once

// clang-format off
// winsock2.h must come before windows.h, and windows.h before the other system headers.
#include <winsock2.h>
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include <string>
#include <vector>

#include "cli/sys/sys.h"

namespace kv::cli::sys::win {

std::wstring wide(const std::string& s);
std::string narrow(const std::wstring& s);
// The system's text for an error code, without its line end.
std::string message(DWORD code);
// One command line from `argv`, quoted as the C runtime's parser splits it again.
std::wstring commandLine(const std::vector<std::string>& argv);

// A connected pair of loopback TCP sockets (not inheritable); false when none could be made.
bool socketPair(SOCKET& a, SOCKET& b);
// A pump thread copying `from` (a pipe or file) into the socket `to` until either ends; it closes
// both when done.
void pumpToSocket(HANDLE from, SOCKET to, HANDLE* thread);
// The other direction: the socket `from` into the pipe `to`, both closed when done.
void pumpFromSocket(SOCKET from, HANDLE to, HANDLE* thread);

// What tells a read of the standard input, blocked as on POSIX, to give up as a signal would cut it
// short there (SignalPipe sets it while it lives).
void setTerminatingCheck(bool (*terminating)());

HANDLE consoleIn();   // the standard input when it is a console, else null
HANDLE consoleOut();  // the standard output (or error) when it is a console, else null

}  // namespace kv::cli::sys::win
