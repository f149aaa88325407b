#pragma once

#include "plist_json.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace devsim {

// Thrown when the peer closes the connection or a message cannot be read; ends the connection.
struct ConnectionClosed {};

bool read_exact(int fd, void *buffer, size_t length);
void read_or_throw(int fd, void *buffer, size_t length);
// The whole buffer in one send where the kernel allows it: libusbmuxd and libimobiledevice
// read each header with a single recv.
void write_all(int fd, const void *buffer, size_t length);
void write_all(int fd, const std::string &bytes);

// Lockdown framing (lockdown, installation proxy): 4-byte big-endian length, then a plist.
Plist read_framed_plist(int fd);
void write_framed_plist(int fd, plist_t message);
// Reads and drops framed messages until the peer goes away (a service that stopped answering).
void swallow_forever(int fd);

} // namespace devsim
