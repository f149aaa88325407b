/*
 * Blocking socket helpers for the simulator's protocols: exact reads and full writes that retry on
 * EINTR and turn a closed or failed socket into ConnectionClosed, plus the 4-byte big-endian
 * length framing used by lockdown-style services. Readers either fill the whole buffer or throw,
 * so callers never see a partial message. Writers build each frame in one string, so it reaches
 * write_all as a single buffer.
 */
#include "wire.h"

#include <arpa/inet.h>
#include <cerrno>
#include <sys/socket.h>

namespace devsim {

namespace {
// Larger requests are hostile; nothing a real client sends comes near it.
constexpr uint32_t MAX_FRAMED_PLIST = 16 * 1024 * 1024;
} // namespace

// A zero return from recv (peer closed) and any error other than EINTR both give false, leaving
// the buffer partly filled.
bool read_exact(int fd, void *buffer, size_t length) {
    auto *out = static_cast<char *>(buffer);
    while (length > 0) {
        const ssize_t got = recv(fd, out, length, 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        out += got;
        length -= static_cast<size_t>(got);
    }
    return true;
}

void read_or_throw(int fd, void *buffer, size_t length) {
    if (!read_exact(fd, buffer, length)) {
        throw ConnectionClosed{};
    }
}

void write_all(int fd, const void *buffer, size_t length) {
    const auto *in = static_cast<const char *>(buffer);
    while (length > 0) {
        // MSG_NOSIGNAL makes a write to a closed peer fail with an error instead of raising
        // SIGPIPE.
        const ssize_t sent = send(fd, in, length, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            throw ConnectionClosed{};
        }
        in += sent;
        length -= static_cast<size_t>(sent);
    }
}

void write_all(int fd, const std::string &bytes) {
    write_all(fd, bytes.data(), bytes.size());
}

Plist read_framed_plist(int fd) {
    uint32_t length_be = 0;
    read_or_throw(fd, &length_be, sizeof length_be);
    const uint32_t length = ntohl(length_be);
    // A zero length also counts as a broken stream.
    if (length == 0 || length > MAX_FRAMED_PLIST) {
        throw ConnectionClosed{};
    }
    std::string body(length, '\0');
    read_or_throw(fd, body.data(), length);
    Plist message = parse_plist(body);
    if (!message) {
        throw ConnectionClosed{};
    }
    return message;
}

// Binary, as iOS answers: it carries control characters that XML cannot.
void write_framed_plist(int fd, plist_t message) {
    const std::string xml = to_binary(message);
    const uint32_t length_be = htonl(static_cast<uint32_t>(xml.size()));
    std::string frame(reinterpret_cast<const char *>(&length_be), sizeof length_be);
    frame += xml;
    write_all(fd, frame);
}

void swallow_forever(int fd) {
    char sink[4096];
    while (recv(fd, sink, sizeof sink, 0) > 0) {
    }
    throw ConnectionClosed{};
}

} // namespace devsim
