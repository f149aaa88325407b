/*
 * Drives the device's installation proxy service: it lists installed applications, installs a
 * package file and removes an application by bundle id. open_installation_proxy starts the service
 * through lockdown and wraps the connection in ImdInstallationProxy. Each public call of the proxy
 * sends one plist command and reads status dictionaries in perform until completion, an error
 * reply or a detach. An install first copies the package over AFC to a fixed staging path, and the
 * Install command then names that path. A DetachWatch owned by the proxy listens for usbmux
 * removal events, so a wait on a silent connection still ends once the device goes away.
 */
#include "imobiledevice_support.h"

#include <QByteArrayView>
#include <QFile>
#include <atomic>
#include <cstdlib>
#include <libimobiledevice/afc.h>
#include <libimobiledevice/installation_proxy.h>
#include <libimobiledevice/property_list_service.h>
#include <mutex>
#include <unordered_map>
#include <usbmuxd.h>
#include <vector>

using namespace Qt::StringLiterals;

namespace device::imd {

namespace {

constexpr char INSTPROXY_SERVICE[] = "com.apple.mobile.installation_proxy";
constexpr char AFC_SERVICE[] = "com.apple.afc";
constexpr char STAGING_DIR[] = "PublicStaging";
// Every install writes to this one path, so each upload replaces the previous staged package, and
// two installs on one device would write the same file.
constexpr char STAGED_PACKAGE[] = "PublicStaging/halcyrix.ipa";
// Large enough that the per-write round trip is no bottleneck, small enough to stay off the heap's
// radar.
constexpr qint64 UPLOAD_CHUNK = 4 * 1024 * 1024;
// The library's own receive granularity; a timeout is no failure, a closed connection is.
constexpr unsigned RECEIVE_POLL_MS = 1000;

// Lets a std::unique_ptr free the service client, so open_installation_proxy and the proxy's
// destruction both release it on every exit.
struct PlistClientFree {
    void operator()(property_list_service_client_t client) const {
        property_list_service_client_free(client);
    }
};
using PlistClient =
    std::unique_ptr<std::remove_pointer_t<property_list_service_client_t>, PlistClientFree>;

struct AfcFree {
    void operator()(afc_client_t client) const { afc_client_free(client); }
};
using AfcClient = std::unique_ptr<std::remove_pointer_t<afc_client_t>, AfcFree>;

// Failures raised here are Library failures; refusals answered by the device are thrown by perform
// with the kind its caller chose.
[[noreturn]] void fail(const QString &text) {
    throw AdapterError(FailureKind::Library, text);
}

// Takes ownership of a malloc'd C string from the library: it copies the text as UTF-8, frees the
// buffer, and yields empty text for null.
QString take(char *text) {
    const QString result = QString::fromUtf8(text ? text : "");
    std::free(text);
    return result;
}

// The "CFBundleIdentifier" string of a record as UTF-8 text (bad bytes replaced, a leading BOM
// dropped), or empty. Plain UTF-8, the usual case, is taken as it is.
std::string bundle_id_of(plist_t record) {
    // plist_get_string_ptr points into the node without a copy, so nothing is freed here and the
    // record must stay alive until the bytes are copied below.
    const char *text = nullptr;
    if (plist_get_node_type(record) == PLIST_DICT) {
        plist_t node = plist_dict_get_item(record, "CFBundleIdentifier");
        if (node && plist_get_node_type(node) == PLIST_STRING)
            text = plist_get_string_ptr(node, nullptr);
    }
    const QByteArrayView bytes(text ? text : "");
    if (bytes.isValidUtf8() && !bytes.startsWith("\xEF\xBB\xBF"))
        return std::string(bytes.data(), std::size_t(bytes.size()));
    return QString::fromUtf8(bytes).toStdString();
}

// The device's answer as it sent it: its error name and, when given, its description.
QString answer_text(plist_t status) {
    char *name = nullptr;
    char *description = nullptr;
    // Both outputs are malloc'd by the library and handed to take, which frees them. Example: name
    // X with description Y gives "X: Y"; with no description only "X".
    instproxy_status_get_error(status, &name, &description, nullptr);
    const QString error = take(name);
    const QString detail = take(description);
    return detail.isEmpty() ? error : error + u": "_s + detail;
}

// Copies the local file at path into the device's staging directory over a new AFC connection. It
// creates the directory when needed, opens the staged file for writing and streams the file in
// UPLOAD_CHUNK pieces. Every failure throws, and the AFC client is freed on the way out.
void upload(idevice_t device, lockdownd_client_t lockdown, const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        fail(u"%1: %2"_s.arg(path, file.errorString()));

    // A separate AFC service is started on the same lockdown client, so install needs lockdown_ to
    // still be valid at this point.
    const Service service = start_service(lockdown, AFC_SERVICE);
    afc_client_t raw = nullptr;
    if (const afc_error_t code = afc_client_new(device, service.get(), &raw); code != AFC_E_SUCCESS)
        fail(u"AFC: afc_client_new %1"_s.arg(int(code)));
    const AfcClient afc(raw);

    char **info = nullptr;
    // A successful info query shows that the directory exists, and its info list is only freed.
    // Any failure of the query, not just a missing directory, leads to the make-directory attempt.
    if (afc_get_file_info(afc.get(), STAGING_DIR, &info) == AFC_E_SUCCESS) {
        afc_dictionary_free(info);
    } else if (const afc_error_t code = afc_make_directory(afc.get(), STAGING_DIR);
               code != AFC_E_SUCCESS) {
        fail(u"AFC: make directory %1"_s.arg(int(code)));
    }

    std::uint64_t handle = 0;
    // AFC_FOPEN_WRONLY creates or truncates the file, so a package left by an earlier install is
    // overwritten rather than appended to.
    if (const afc_error_t code =
            afc_file_open(afc.get(), STAGED_PACKAGE, AFC_FOPEN_WRONLY, &handle);
        code != AFC_E_SUCCESS)
        fail(u"AFC: file open %1"_s.arg(int(code)));
    // One buffer of 4,194,304 bytes is reused for every read.
    std::vector<char> chunk(UPLOAD_CHUNK);
    for (;;) {
        // file.read returns -1 on error and 0 at end of file; a short positive read is simply
        // written out.
        const qint64 size = file.read(chunk.data(), UPLOAD_CHUNK);
        if (size < 0)
            fail(u"%1: %2"_s.arg(path, file.errorString()));
        if (size == 0)
            break;
        // afc_file_write may accept fewer bytes than asked, so the rest of the chunk is sent again
        // from offset done. A chunk never exceeds 4 MiB, so the uint32 length cannot overflow.
        for (qint64 done = 0; done < size;) {
            std::uint32_t written = 0;
            const afc_error_t code = afc_file_write(afc.get(), handle, chunk.data() + done,
                                                    std::uint32_t(size - done), &written);
            // A zero count with success is treated as a failure, because retrying it would loop
            // forever.
            if (code != AFC_E_SUCCESS || written == 0)
                fail(u"AFC: file write %1"_s.arg(int(code)));
            done += written;
        }
    }
    // A failed close throws here, before install sends its command.
    if (const afc_error_t code = afc_file_close(afc.get(), handle); code != AFC_E_SUCCESS)
        fail(u"AFC: file close %1"_s.arg(int(code)));
}

// Watches the usbmux service for the device's detach while the service is open. A removed device
// does not always close the service connection at once; the detach ends the wait as well.
class DetachWatch {
public:
    // Looks up the device's usbmux handle. When that fails no subscription is made, context_ stays
    // null and detached() stays false.
    explicit DetachWatch(idevice_t device) {
        if (idevice_get_handle(device, &handle_) == IDEVICE_E_SUCCESS) {
            const std::lock_guard lock(subscriptions_);
            // Events arrive on libusbmuxd's event thread, which calls on_event with this object.
            // The deleted copy operations also suppress moves, so the registered pointer stays
            // valid.
            usbmuxd_events_subscribe(&context_, &DetachWatch::on_event, this);
        }
    }
    // A set context_ is what shows that a subscription was made; it is removed under the same
    // lock.
    ~DetachWatch() {
        if (context_) {
            const std::lock_guard lock(subscriptions_);
            usbmuxd_events_unsubscribe(context_);
        }
    }
    DetachWatch(const DetachWatch &) = delete;
    DetachWatch &operator=(const DetachWatch &) = delete;

    bool detached() const { return detached_; }

private:
    // Runs on the event thread. It reacts only to a removal of this device's handle, setting the
    // flag that perform polls between receive timeouts.
    static void on_event(const usbmuxd_event_t *event, void *user_data) {
        auto *watch = static_cast<DetachWatch *>(user_data);
        if (event->event == UE_DEVICE_REMOVE && event->device.handle == watch->handle_)
            watch->detached_ = true;
    }

    // libusbmuxd starts and stops its one event thread unguarded: two watches ending at once
    // would both stop it, and the second crashes.
    static inline std::mutex subscriptions_;

    std::uint32_t handle_ = 0;
    usbmuxd_subscription_context_t context_ = nullptr;
    // Atomic because it is written on the event thread and read on the thread running perform.
    std::atomic<bool> detached_{false};
};

class ImdInstallationProxy final : public InstallationProxy {
public:
    // device and lockdown are borrowed and never freed here; install's upload uses lockdown again,
    // so both must outlive the proxy. watch_ is declared last, so it subscribes after client_
    // exists and unsubscribes first on destruction.
    ImdInstallationProxy(idevice_t device, lockdownd_client_t lockdown, PlistClient client)
        : device_(device), lockdown_(lockdown), client_(std::move(client)), watch_(device) {}

    // Builds a Browse command from options: the application type, optional placeholders and an
    // optional attribute list. It then merges the CurrentList batches of every status message into
    // one object keyed by bundle id, in first-seen order.
    Value browse(const BrowseOptions &options) override {
        const Plist command(plist_new_dict());
        plist_dict_set_item(command.get(), "Command", plist_new_string("Browse"));
        // client_options and attributes are raw nodes; once set into a parent they belong to it
        // and are freed with command.
        plist_t client_options = plist_new_dict();
        plist_dict_set_item(client_options, "ApplicationType",
                            plist_new_string(options.application_type.toUtf8().constData()));
        if (options.show_placeholders)
            plist_dict_set_item(client_options, "ShowPlaceholders", plist_new_bool(1));
        if (!options.return_attributes.empty()) {
            plist_t attributes = plist_new_array();
            for (const QString &attribute : options.return_attributes)
                plist_array_append_item(attributes,
                                        plist_new_string(attribute.toUtf8().constData()));
            plist_dict_set_item(client_options, "ReturnAttributes", attributes);
        }
        plist_dict_set_item(command.get(), "ClientOptions", client_options);

        // Collected with movable keys: the object's own members have const keys, so each growth
        // of its vector would copy every record read so far.
        std::vector<std::pair<std::string, Value>> records;
        // Maps a bundle id to its position in records, so a repeated id is found in constant time
        // and its value is replaced at its first position.
        std::unordered_map<std::string, std::size_t> index;
        perform(command.get(), FailureKind::Library, [&](plist_t status) {
            // A status without a CurrentList array adds nothing, and reading goes on.
            plist_t list = plist_dict_get_item(status, "CurrentList");
            if (!list || plist_get_node_type(list) != PLIST_ARRAY)
                return true;
            const std::uint32_t size = plist_array_get_size(list);
            for (std::uint32_t i = 0; i < size; ++i) {
                plist_t item = plist_array_get_item(list, i);
                // Keyed by bundle id; a later record of the same id replaces the earlier one in
                // place.
                std::string key = bundle_id_of(item);
                const auto [found, added] = index.try_emplace(key, records.size());
                if (!added) {
                    records[found->second].second = to_value(item);
                    continue;
                }
                records.emplace_back(std::move(key), to_value(item));
                // The limit counts distinct ids and is checked after the append, so the record
                // that crosses it is kept. With max_entries 2, the third new id makes the size 3
                // and stops reading with three records. Zero or less means no limit.
                if (options.max_entries > 0 && qsizetype(records.size()) > options.max_entries)
                    return false;
            }
            return true;
        });
        Value result = Value::object();
        // Appending straight to the object's container skips a key look-up per member; index has
        // already made the keys unique.
        auto &members =
            static_cast<Value::object_t::Container &>(result.get_ref<Value::object_t &>());
        // Reserved so the emplace_back calls never regrow the container and copy its const-key
        // members.
        members.reserve(records.size());
        for (auto &[key, value] : records)
            members.emplace_back(std::move(key), std::move(value));
        return result;
    }

    // Uploads the package, then asks the proxy to install it from the staged path. Each status
    // carrying PercentComplete is converted and passed to on_progress, which may be empty. A
    // device error reply throws InstallRefused.
    void install(const QString &path,
                 const std::function<void(const Value &)> &on_progress) override {
        upload(device_, lockdown_, path);
        const Plist command(plist_new_dict());
        plist_dict_set_item(command.get(), "Command", plist_new_string("Install"));
        plist_dict_set_item(command.get(), "ClientOptions", plist_new_dict());
        plist_dict_set_item(command.get(), "PackagePath", plist_new_string(STAGED_PACKAGE));
        perform(command.get(), FailureKind::InstallRefused, [&](plist_t status) {
            if (plist_t percent = plist_dict_get_item(status, "PercentComplete");
                percent && on_progress)
                on_progress(to_value(percent));
            return true;
        });
    }

    // Sends Uninstall for the bundle id and waits for completion while ignoring progress. Device
    // refusals surface as Library failures, not InstallRefused.
    void uninstall(const QString &bundle_id) override {
        const Plist command(plist_new_dict());
        plist_dict_set_item(command.get(), "Command", plist_new_string("Uninstall"));
        plist_dict_set_item(command.get(), "ApplicationIdentifier",
                            plist_new_string(bundle_id.toUtf8().constData()));
        perform(command.get(), FailureKind::Library, [](plist_t) { return true; });
    }

private:
    // Sends `command` and reads its status messages on this thread until "Complete", an
    // error, or `on_status` returning false. The library's own asynchronous calls never
    // report a connection that drops while the device works; reading here does.
    template <class OnStatus>
    void perform(plist_t command, FailureKind refused, OnStatus on_status) {
        // A failed send throws before any read, so no reply is waited for.
        if (const auto code = property_list_service_send_xml_plist(client_.get(), command);
            code != PROPERTY_LIST_SERVICE_E_SUCCESS)
            fail(u"installation_proxy: send failed (%1)"_s.arg(int(code)));
        for (;;) {
            plist_t node = nullptr;
            // Each receive waits at most 1000 ms, so a detach is noticed about a second after its
            // event at the latest.
            const auto code = property_list_service_receive_plist_with_timeout(client_.get(), &node,
                                                                               RECEIVE_POLL_MS);
            // Wrapped at once so the node is freed on every path below, throws included; after a
            // timeout node is still null.
            const Plist status(node);
            if (code == PROPERTY_LIST_SERVICE_E_RECEIVE_TIMEOUT) {
                if (watch_.detached())
                    fail(u"installation_proxy: the device was detached"_s);
                continue;
            }
            if (code != PROPERTY_LIST_SERVICE_E_SUCCESS)
                fail(u"installation_proxy: connection lost (%1)"_s.arg(int(code)));
            if (plist_get_node_type(node) != PLIST_DICT)
                fail(u"installation_proxy: malformed status"_s);
            // Any Error key counts as a refusal. Its text comes from answer_text and its kind from
            // the caller, so install and the other commands report refusals differently.
            if (plist_dict_get_item(node, "Error"))
                throw AdapterError(refused, answer_text(node));
            // on_status also sees the final Complete message; returning false ends the wait at
            // once.
            if (!on_status(node) || string_item(node, "Status") == u"Complete"_s)
                return;
        }
    }

    idevice_t device_;
    lockdownd_client_t lockdown_;
    PlistClient client_;
    DetachWatch watch_;
};

} // namespace

// Starts the installation proxy service, connects a property-list client to it and hands the
// client to a new proxy. The descriptor is freed when this function returns, while the connection
// is kept.
std::unique_ptr<InstallationProxy> open_installation_proxy(idevice_t device,
                                                           lockdownd_client_t client) {
    const Service service = start_service(client, INSTPROXY_SERVICE);
    property_list_service_client_t raw = nullptr;
    if (const auto code = property_list_service_client_new(device, service.get(), &raw);
        code != PROPERTY_LIST_SERVICE_E_SUCCESS)
        fail(u"installation_proxy: connect failed (%1)"_s.arg(int(code)));
    // The client is wrapped before make_unique runs, so it is freed if the allocation or the
    // constructor throws.
    return std::make_unique<ImdInstallationProxy>(device, client, PlistClient(raw));
}

} // namespace device::imd
