// AFC (com.apple.afc): what an upload to PublicStaging needs. Uploads are streamed: the
// simulator keeps their byte count and SHA-256, and the bytes on disk only when asked.
#include "core.h"
#include "wire.h"

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

namespace devsim {

namespace {

// Every packet starts with these 8 bytes, and serve ends the connection when a header does not.
constexpr char MAGIC[8] = {'C', 'F', 'A', '6', 'L', 'P', 'A', 'A'};
// After the magic come four 64-bit fields at offsets 8, 16, 24 and 32. They hold the whole packet
// length with payload, the header-plus-parameters length, the packet number and the operation.
constexpr size_t HEADER = 40;
// serve refuses a parameter block larger than 64 KiB before allocating it.
constexpr uint64_t MAX_PARAMETERS = 64 * 1024;
// write reads payloads in pieces of at most 1 MiB through buffer_.
constexpr size_t CHUNK = 1024 * 1024;
// Without keep_uploads only the head and the tail of an upload reach the staging file, with a
// hole between: the head holds a package's Info.plist, the tail its ZIP central directory.
constexpr uint64_t KEEP_HEAD = 16 * 1024 * 1024;
// For a 30 MiB upload without keep_uploads, bytes up to 16 MiB are written as they arrive. The
// last 8 MiB are written by flush_tail when the file is finished, and the 6 MiB in between never
// reach the disk.
constexpr uint64_t KEEP_TAIL = 8 * 1024 * 1024;

// Operation codes from the header's fourth field. handle answers any code it has no case for with
// OP_NOT_SUPPORTED.
enum Op : uint64_t {
    STATUS = 0x01,
    DATA = 0x02,
    READ_DIR = 0x03,
    REMOVE_PATH = 0x08,
    MAKE_DIR = 0x09,
    GET_FILE_INFO = 0x0A,
    GET_DEVICE_INFO = 0x0B,
    FILE_OPEN = 0x0D,
    FILE_OPEN_RES = 0x0E,
    FILE_WRITE = 0x10,
    FILE_CLOSE = 0x14,
    REMOVE_PATH_AND_CONTENTS = 0x22,
};

// Result codes sent back in a STATUS packet as an 8-byte value.
enum Status : uint64_t {
    SUCCESS = 0,
    UNKNOWN_ERROR = 1,
    INVALID_ARG = 7,
    OBJECT_NOT_FOUND = 8,
    OBJECT_IS_DIR = 9,
    WRITE_ERROR = 5,
    OP_NOT_SUPPORTED = 15,
};

// Names used in the request log. Every code not listed logs as Unsupported.
const char *op_name(uint64_t op) {
    switch (op) {
    case READ_DIR:
        return "ReadDirectory";
    case REMOVE_PATH:
        return "RemovePath";
    case MAKE_DIR:
        return "MakeDirectory";
    case GET_FILE_INFO:
        return "GetFileInfo";
    case GET_DEVICE_INFO:
        return "GetDeviceInfo";
    case FILE_OPEN:
        return "FileOpen";
    case FILE_WRITE:
        return "FileWrite";
    case FILE_CLOSE:
        return "FileClose";
    case REMOVE_PATH_AND_CONTENTS:
        return "RemovePathAndContents";
    default:
        return "Unsupported";
    }
}

int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Lowercase hex, two digits per byte with the high nibble first, used for the SHA-256 digest.
std::string hex(const unsigned char *bytes, unsigned length) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < length; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

// AFC's key/value answers: NUL after every key and every value.
std::string pairs(std::initializer_list<std::pair<std::string, std::string>> items) {
    std::string out;
    for (const auto &[key, value] : items) {
        out += key;
        out += '\0';
        out += value;
        out += '\0';
    }
    return out;
}

// Everything before the last slash. A name with no slash has the empty parent, which folder_exists
// treats as the root.
std::string parent_of(const std::string &path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash);
}

// State of one open handle: where the next byte lands in the staging file, the ring for bytes past
// the head when uploads are not kept, the index of the Core::uploads record it counts into, and
// the running digest. sha stays null for mode-1 opens, and write refuses those.
struct OpenFile {
    std::string path;
    int disk_fd = -1;
    uint64_t position = 0;
    std::vector<char> tail; // ring of the last KEEP_TAIL bytes past the head
    // Counts every byte ever put into the ring, with no cap. The next ring slot is tail_bytes
    // modulo KEEP_TAIL.
    uint64_t tail_bytes = 0;
    size_t upload = 0; // index into Core::uploads
    EVP_MD_CTX *sha = nullptr;
};

class Afc {
public:
    // keep_ is read once under the core mutex, so a later change to keep_uploads only affects
    // connections opened after it.
    Afc(Core &core, const std::shared_ptr<Device> &device, int fd)
        : core_(core), device_(device), fd_(fd) {
        std::lock_guard lock(core_.mutex);
        keep_ = core_.conf.keep_uploads;
    }
    // Handles still open when the connection ends are finished as incomplete, which still writes
    // their tail and records their digest.
    ~Afc() {
        for (auto &[handle, file] : files_) {
            finish(file, false);
        }
    }
    Afc(const Afc &) = delete;
    Afc &operator=(const Afc &) = delete;

    // Reads one packet per loop until a bad header makes it return or a read throws. Before each
    // packet, stalled is given the number answered so far and can hand the socket to
    // swallow_forever instead.
    void serve() {
        for (uint64_t answered = 0;; ++answered) {
            if (stalled(*device_, AFC, answered)) {
                swallow_forever(fd_);
            }
            char header[HEADER];
            read_or_throw(fd_, header, HEADER);
            uint64_t entire = 0;
            uint64_t this_length = 0;
            uint64_t packet = 0;
            uint64_t op = 0;
            std::memcpy(&entire, header + 8, 8);
            std::memcpy(&this_length, header + 16, 8);
            std::memcpy(&packet, header + 24, 8);
            std::memcpy(&op, header + 32, 8);
            // Rejects wrong magic, a header length below 40, a whole length shorter than the
            // header part, or more than 64 KiB of parameters. Returning ends the service for this
            // connection.
            if (std::memcmp(header, MAGIC, sizeof MAGIC) != 0 || this_length < HEADER ||
                entire < this_length || this_length - HEADER > MAX_PARAMETERS) {
                return;
            }
            std::string parameters(this_length - HEADER, '\0');
            read_or_throw(fd_, parameters.data(), parameters.size());
            // The payload stays on the socket for handle. A FileWrite with an 8-byte handle and
            // 1000 data bytes has this_length 48 and entire 1048, so handle gets 1000.
            handle(op, packet, parameters, entire - this_length);
        }
    }

private:
    void reply(uint64_t packet, uint64_t op, const std::string &data) {
        std::string message(HEADER, '\0');
        // A reply carries its data inside the parameter part, so both length fields equal header
        // plus data.
        const uint64_t fields[4] = {HEADER + data.size(), HEADER + data.size(), packet, op};
        std::memcpy(message.data(), MAGIC, sizeof MAGIC);
        std::memcpy(message.data() + 8, fields, sizeof fields);
        write_all(fd_, message + data);
    }
    void status(uint64_t packet, uint64_t code) {
        reply(packet, STATUS, std::string(reinterpret_cast<const char *>(&code), 8));
    }

    // Reads a NUL-terminated path starting at offset and normalizes it. A block no longer than
    // offset gives the empty path, which is the root. c_str() ends at the string's own terminator
    // if the client sent no NUL.
    static std::string path_parameter(const std::string &parameters, size_t offset = 0) {
        if (parameters.size() <= offset) {
            return {};
        }
        return normalize_media_path(std::string(parameters.c_str() + offset));
    }
    // Copies at most the first 8 bytes, so a shorter block leaves the remaining bytes zero.
    static uint64_t u64_parameter(const std::string &parameters) {
        uint64_t value = 0;
        std::memcpy(&value, parameters.data(), std::min<size_t>(8, parameters.size()));
        return value;
    }

    // FileOpen parameters are a mode followed by the path at offset 8. FileWrite and FileClose
    // start with a handle, GetDeviceInfo has no parameters, and every other operation is read as a
    // single path. FileWrite requests are not logged.
    void handle(uint64_t op, uint64_t packet, const std::string &parameters, uint64_t payload) {
        json body = json::object();
        if (op == FILE_OPEN) {
            body = {{"mode", u64_parameter(parameters)}, {"path", path_parameter(parameters, 8)}};
        } else if (op != FILE_WRITE && op != FILE_CLOSE && op != GET_DEVICE_INFO) {
            body = {{"path", path_parameter(parameters)}};
        }
        if (op != FILE_WRITE) {
            core_.log_request(AFC, device_->conf.udid, op_name(op), body);
        }
        switch (op) {
        case FILE_WRITE:
            return write(packet, u64_parameter(parameters), payload);
        case GET_FILE_INFO:
            return file_info(packet, path_parameter(parameters));
        case MAKE_DIR:
            return make_dir(packet, path_parameter(parameters));
        case FILE_OPEN:
            return open(packet, u64_parameter(parameters), path_parameter(parameters, 8));
        case FILE_CLOSE:
            return close_file(packet, u64_parameter(parameters));
        case REMOVE_PATH:
            return remove(packet, path_parameter(parameters), false);
        case REMOVE_PATH_AND_CONTENTS:
            return remove(packet, path_parameter(parameters), true);
        case READ_DIR:
            return read_dir(packet, path_parameter(parameters));
        case GET_DEVICE_INFO:
            return reply(packet, DATA,
                         pairs({{"Model", device_->conf.product_type},
                                {"FSTotalBytes", "128000000000"},
                                {"FSFreeBytes", "64000000000"},
                                {"FSBlockSize", "4096"}}));
        default:
            // The unknown operation's payload is read and dropped, so the next header is read from
            // the right place.
            skip(payload);
            return status(packet, OP_NOT_SUPPORTED);
        }
    }

    void skip(uint64_t payload) {
        char sink[4096];
        while (payload > 0) {
            const size_t n = std::min<uint64_t>(payload, sizeof sink);
            read_or_throw(fd_, sink, n);
            payload -= n;
        }
    }

    // Under core_.mutex.
    bool folder_exists(const std::string &path) const {
        // The empty path is the root, which counts as an existing folder.
        if (path.empty()) {
            return true;
        }
        const auto found = device_->media.find(path);
        return found != device_->media.end() && found->second.folder;
    }

    void file_info(uint64_t packet, const std::string &path) {
        MediaEntry entry;
        {
            std::lock_guard lock(core_.mutex);
            const auto found = device_->media.find(path);
            if (!path.empty() && found == device_->media.end()) {
                return status(packet, OBJECT_NOT_FOUND);
            }
            // The root reports as a folder with zero times. Folders report size 64 and no blocks.
            // Files report their size rounded up to 512-byte blocks, so 1000 bytes give 2.
            entry = path.empty() ? MediaEntry{true, 0, 0, {}} : found->second;
        }
        const std::string size = std::to_string(entry.folder ? 64 : entry.size);
        const std::string mtime = std::to_string(entry.mtime_ns);
        const std::string data =
            pairs({{"st_size", size},
                   {"st_blocks", std::to_string(entry.folder ? 0 : (entry.size + 511) / 512)},
                   {"st_nlink", entry.folder ? "2" : "1"},
                   {"st_ifmt", entry.folder ? "S_IFDIR" : "S_IFREG"},
                   {"st_mtime", mtime},
                   {"st_birthtime", mtime}});
        reply(packet, DATA, data);
    }

    // Creates each folder along the path as mkdir -p does: for a/b/c the entries a, a/b and a/b/c
    // become folders. A prefix that is already a file ends with OBJECT_NOT_FOUND, leaving the
    // prefixes made before it. An existing folder keeps its mtime.
    void make_dir(uint64_t packet, const std::string &path) {
        std::lock_guard lock(core_.mutex);
        std::string prefix;
        size_t start = 0;
        while (start < path.size()) {
            const auto slash = path.find('/', start);
            prefix = path.substr(0, slash);
            auto &entry = device_->media[prefix];
            if (!entry.folder && !entry.disk_path.empty()) {
                return status(packet, OBJECT_NOT_FOUND);
            }
            entry.folder = true;
            entry.mtime_ns = entry.mtime_ns ? entry.mtime_ns : now_ns();
            start = slash == std::string::npos ? path.size() : slash + 1;
        }
        status(packet, SUCCESS);
    }

    // Modes run from 1 to 6. Modes 1 and 2 need the file to exist, 3 and 4 truncate it, and 5 and
    // 6 start writing at its end. A file with no staging file yet is truncated and given a new
    // disk path whatever the mode.
    void open(uint64_t packet, uint64_t mode, const std::string &path) {
        if (mode < 1 || mode > 6 || path.empty()) {
            return status(packet, INVALID_ARG);
        }
        OpenFile file;
        file.path = path;
        {
            std::lock_guard lock(core_.mutex);
            if (!folder_exists(parent_of(path))) {
                return status(packet, OBJECT_NOT_FOUND);
            }
            auto found = device_->media.find(path);
            if (found != device_->media.end() && found->second.folder) {
                return status(packet, OBJECT_IS_DIR);
            }
            if (found == device_->media.end() && (mode == 1 || mode == 2)) {
                return status(packet, OBJECT_NOT_FOUND);
            }
            MediaEntry &entry = device_->media[path];
            const bool truncate = mode == 3 || mode == 4 || entry.disk_path.empty();
            if (truncate) {
                if (!entry.disk_path.empty()) {
                    unlink(entry.disk_path.c_str());
                }
                entry.disk_path = core_.new_disk_path(*device_);
                entry.size = 0;
            }
            entry.mtime_ns = now_ns();
            file.disk_fd = ::open(entry.disk_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            file.position = mode >= 5 ? entry.size : 0;
            if (mode != 1) {
                // The new record's index is the vector size taken just before push_back. Every
                // mode except 1 gets one.
                file.upload = core_.uploads.size();
                core_.uploads.push_back(Upload{device_->conf.udid,
                                               path,
                                               0,
                                               {},
                                               false,
                                               keep_ ? entry.disk_path : std::string()});
            }
        }
        if (file.disk_fd < 0) {
            return status(packet, UNKNOWN_ERROR);
        }
        if (mode != 1) {
            file.sha = EVP_MD_CTX_new();
            EVP_DigestInit_ex(file.sha, EVP_sha256(), nullptr);
        }
        // Handles count up from 1 per connection and are returned as 8 bytes.
        const uint64_t handle = next_handle_++;
        files_.emplace(handle, file);
        reply(packet, FILE_OPEN_RES, std::string(reinterpret_cast<const char *>(&handle), 8));
    }

    void write(uint64_t packet, uint64_t handle, uint64_t payload) {
        // An unknown handle answers INVALID_ARG and a mode-1 handle answers WRITE_ERROR, with the
        // payload drained in both cases. Otherwise each chunk is hashed, stored and added to the
        // upload's byte count under the mutex.
        const auto found = files_.find(handle);
        if (found == files_.end() || !found->second.sha) {
            skip(payload);
            return status(packet, found == files_.end() ? INVALID_ARG : WRITE_ERROR);
        }
        OpenFile &file = found->second;
        std::optional<uint64_t> drop_after = device_->conf.drop_upload_after;
        buffer_.resize(CHUNK);
        bool disk_ok = true;
        while (payload > 0) {
            size_t n = std::min<uint64_t>(payload, CHUNK);
            uint64_t received = 0;
            {
                std::lock_guard lock(core_.mutex);
                received = core_.uploads[file.upload].bytes;
            }
            // With drop_upload_after set, a chunk is cut so the upload's total never passes the
            // limit, and reaching it with payload left drops the connection. With a limit of 1500
            // and 1000 received, 500 bytes are read, then the next chunk computes 0 and throws.
            if (drop_after) {
                n = std::min<uint64_t>(n, *drop_after - std::min(*drop_after, received));
            }
            if (n == 0) {
                throw ConnectionClosed{};
            }
            read_or_throw(fd_, buffer_.data(), n);
            EVP_DigestUpdate(file.sha, buffer_.data(), n);
            disk_ok = store(file, buffer_.data(), n) && disk_ok;
            payload -= n;
            {
                std::lock_guard lock(core_.mutex);
                core_.uploads[file.upload].bytes += n;
            }
        }
        // A write that takes the file position to the limit also drops the connection instead of
        // answering.
        if (drop_after && file.position >= *drop_after) {
            throw ConnectionClosed{};
        }
        status(packet, disk_ok ? SUCCESS : WRITE_ERROR);
    }

    bool store(OpenFile &file, const char *data, size_t n) {
        bool ok = true;
        // With keep_ every byte goes straight to disk. Otherwise only bytes below KEEP_HEAD do and
        // the rest go to the ring. At position 16 MiB minus 100, a 1 MiB chunk writes 100 bytes
        // and rings the rest. Returns false when a disk write comes up short.
        const uint64_t head =
            keep_ ? n : std::min<uint64_t>(n, KEEP_HEAD - std::min(KEEP_HEAD, file.position));
        if (head > 0) {
            ok = pwrite(file.disk_fd, data, head, static_cast<off_t>(file.position)) ==
                 static_cast<ssize_t>(head);
        }
        file.position += n;
        if (head == n) {
            return ok;
        }
        // The ring wraps, so it only ever holds the last KEEP_TAIL bytes past the head.
        file.tail.resize(KEEP_TAIL);
        for (uint64_t done = head; done < n;) {
            const uint64_t at = file.tail_bytes % KEEP_TAIL;
            const uint64_t part = std::min<uint64_t>(n - done, KEEP_TAIL - at);
            std::memcpy(file.tail.data() + at, data + done, part);
            file.tail_bytes += part;
            done += part;
        }
        return ok;
    }

    // Writes the ring's bytes so that they end at file.position. Because the oldest kept byte can
    // sit mid-ring, this takes two pwrites. With 10 MiB rung, length is 8 MiB and start is 2 MiB,
    // so ring bytes 2..8 MiB go first, then 0..2 MiB.
    void flush_tail(OpenFile &file) {
        const uint64_t length = std::min<uint64_t>(file.tail_bytes, KEEP_TAIL);
        const uint64_t start = (file.tail_bytes - length) % KEEP_TAIL;
        const uint64_t first = std::min<uint64_t>(length, KEEP_TAIL - start);
        const auto offset = static_cast<off_t>(file.position - length);
        if (length > 0) {
            pwrite(file.disk_fd, file.tail.data() + start, first, offset);
            pwrite(file.disk_fd, file.tail.data(), length - first,
                   offset + static_cast<off_t>(first));
        }
        file.tail = {};
        file.tail_bytes = 0;
    }

    // Flushes the tail first. For handles with a digest, it then seals the digest, marks the
    // upload complete or not, and sets the media entry's size from fstat, so a skipped middle
    // still counts toward the size.
    void finish(OpenFile &file, bool complete) {
        flush_tail(file);
        if (file.sha) {
            unsigned char digest[EVP_MAX_MD_SIZE];
            unsigned length = 0;
            EVP_DigestFinal_ex(file.sha, digest, &length);
            EVP_MD_CTX_free(file.sha);
            file.sha = nullptr;
            std::lock_guard lock(core_.mutex);
            Upload &upload = core_.uploads[file.upload];
            upload.sha256 = hex(digest, length);
            upload.complete = complete;
            const auto entry = device_->media.find(file.path);
            if (entry != device_->media.end()) {
                struct stat info {};
                entry->second.size =
                    fstat(file.disk_fd, &info) == 0 ? static_cast<uint64_t>(info.st_size) : 0;
            }
        }
        ::close(file.disk_fd);
    }

    // Closing finishes the upload as complete and frees the handle.
    void close_file(uint64_t packet, uint64_t handle) {
        const auto found = files_.find(handle);
        if (found == files_.end()) {
            return status(packet, INVALID_ARG);
        }
        finish(found->second, true);
        files_.erase(found);
        status(packet, SUCCESS);
    }

    // A folder with entries is only removed with with_contents; otherwise the answer is
    // UNKNOWN_ERROR. Children are the sorted run of keys that start with path plus a slash, so
    // removing a/b does not touch a/bc. Their staging files are unlinked too.
    void remove(uint64_t packet, const std::string &path, bool with_contents) {
        std::lock_guard lock(core_.mutex);
        auto &media = device_->media;
        const auto found = media.find(path);
        if (path.empty() || found == media.end()) {
            return status(packet, OBJECT_NOT_FOUND);
        }
        const std::string prefix = path + "/";
        auto child = media.lower_bound(prefix);
        const bool has_children = child != media.end() && child->first.starts_with(prefix);
        if (has_children && !with_contents) {
            return status(packet, UNKNOWN_ERROR); // the library reads 1 here as "not empty"
        }
        while (child != media.end() && child->first.starts_with(prefix)) {
            if (!child->second.disk_path.empty()) {
                unlink(child->second.disk_path.c_str());
            }
            child = media.erase(child);
        }
        if (!found->second.disk_path.empty()) {
            unlink(found->second.disk_path.c_str());
        }
        media.erase(path);
        status(packet, SUCCESS);
    }

    // Lists "." and "..", then each direct child's name, each followed by a NUL. Deeper entries
    // are skipped because they have another slash after the prefix.
    void read_dir(uint64_t packet, const std::string &path) {
        std::string data(".\0..\0", 5);
        {
            std::lock_guard lock(core_.mutex);
            if (!folder_exists(path)) {
                return status(packet, OBJECT_NOT_FOUND);
            }
            const std::string prefix = path.empty() ? "" : path + "/";
            for (const auto &[name, entry] : device_->media) {
                if (name.starts_with(prefix) && name.size() > prefix.size() &&
                    name.find('/', prefix.size()) == std::string::npos) {
                    data += name.substr(prefix.size());
                    data += '\0';
                }
            }
        }
        reply(packet, DATA, data);
    }

    Core &core_;
    std::shared_ptr<Device> device_;
    int fd_;
    bool keep_ = false;
    std::map<uint64_t, OpenFile> files_;
    uint64_t next_handle_ = 1;
    std::vector<char> buffer_;
};

} // namespace

// Splits on slashes, drops empty and "." parts, lets ".." remove the previous part but never climb
// above the root, and joins with single slashes. So "/a//./b/../c/" becomes "a/c" and "../x"
// becomes "x". The <= bound makes the last part be read.
std::string normalize_media_path(const std::string &path) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        const auto slash = std::min(path.find('/', start), path.size());
        const std::string part = path.substr(start, slash - start);
        if (part == "..") {
            if (!parts.empty()) {
                parts.pop_back();
            }
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = slash + 1;
    }
    std::string out;
    for (const auto &part : parts) {
        out += (out.empty() ? "" : "/") + part;
    }
    return out;
}

// One Afc object lives for one connection. serve returns or throws when the connection ends, and
// the destructor then finishes any files still open.
void serve_afc(Core &core, const std::shared_ptr<Device> &device, int fd) {
    Afc(core, device, fd).serve();
}

} // namespace devsim
