/*
 * Converts libplist trees into the adapter's Value type, and turns lockdown error codes into text
 * and failure kinds for AdapterError. to_value walks a node recursively through convert, which
 * copies every scalar, frees the library's buffers and stops at a fixed depth. string_item reads
 * one string member without building a Value. start_service and fail_lockdown are where lockdown
 * failures enter the adapter's exception path, classified by lockdown_failure_kind and named
 * through the LOCKDOWN_NAMES table.
 */
#include "imobiledevice_support.h"

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

using namespace Qt::StringLiterals;

namespace device::imd {

namespace {

// Deeper than any search of ours looks; keeps a hostile nesting from exhausting the stack.
constexpr int MAX_DEPTH = 32;

// Takes ownership of a malloc'd string from libplist: it copies the text, frees the buffer and
// treats null as empty.
std::string take_string(char *text) {
    std::string result = text ? text : "";
    std::free(text);
    return result;
}

// Copies size bytes into a binary value. The optional subtype marks what the bytes encode, so
// dates and UIDs stay distinct from plain data.
Value::binary_t binary(const char *bytes, std::size_t size, std::optional<std::uint8_t> subtype) {
    Value::binary_t result(std::vector<std::uint8_t>(bytes, bytes + size));
    if (subtype)
        result.set_subtype(*subtype);
    return result;
}

// depth counts from 0 at the root. With MAX_DEPTH 32, nodes at depth 33 (the 34th level) become
// null but keep their slot, so an array still has its full length. Null nodes and unknown types
// also become null.
Value convert(plist_t node, int depth) {
    if (!node || depth > MAX_DEPTH)
        return nullptr;
    switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
        std::uint8_t flag = 0;
        plist_get_bool_val(node, &flag);
        return flag != 0;
    }
    case PLIST_UINT: {
        std::uint64_t number = 0;
        // Example: a stored 0xFFFFFFFFFFFFFFFF reads back as -1.
        plist_get_uint_val(node, &number);
        // Negative integers travel as their two's complement.
        return static_cast<std::int64_t>(number);
    }
    case PLIST_REAL: {
        double number = 0;
        plist_get_real_val(node, &number);
        return number;
    }
    case PLIST_STRING: {
        char *text = nullptr;
        plist_get_string_val(node, &text);
        return take_string(text);
    }
    case PLIST_KEY: {
        char *text = nullptr;
        plist_get_key_val(node, &text);
        return take_string(text);
    }
    case PLIST_DATA: {
        char *bytes = nullptr;
        std::uint64_t size = 0;
        // The buffer is malloc'd by libplist; it is copied into the vector before being freed.
        plist_get_data_val(node, &bytes, &size);
        Value result = Value::binary(binary(bytes, size, std::nullopt));
        std::free(bytes);
        return result;
    }
    case PLIST_DATE: {
        std::int32_t seconds = 0, microseconds = 0;
        plist_get_date_val(node, &seconds, &microseconds);
        // Stored as the text of the two fields: 10 seconds and 250000 microseconds give
        // "10.250000", tagged DATE_SUBTYPE.
        const std::string text = std::to_string(seconds) + "." + std::to_string(microseconds);
        return Value::binary(binary(text.data(), text.size(), DATE_SUBTYPE));
    }
    case PLIST_UID: {
        std::uint64_t uid = 0;
        plist_get_uid_val(node, &uid);
        // The UID is kept as decimal text, so 7 becomes "7", tagged UID_SUBTYPE.
        const std::string text = std::to_string(uid);
        return Value::binary(binary(text.data(), text.size(), UID_SUBTYPE));
    }
    case PLIST_ARRAY: {
        Value result = Value::array();
        const std::uint32_t size = plist_array_get_size(node);
        // Reserved once from the known size, so the pushes below do not reallocate.
        result.get_ref<Value::array_t &>().reserve(size);
        for (std::uint32_t i = 0; i < size; ++i)
            result.push_back(convert(plist_array_get_item(node, i), depth + 1));
        return result;
    }
    case PLIST_DICT: {
        Value result = Value::object();
        // Keys of a plist dictionary are unique: append without the map's linear look-up.
        auto &members =
            static_cast<Value::object_t::Container &>(result.get_ref<Value::object_t &>());
        // Growing would copy the members, whose keys are const.
        members.reserve(plist_dict_get_size(node));
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(node, &it);
        for (;;) {
            char *key = nullptr;
            plist_t item = nullptr;
            // The end is signalled by a null item, and a key returned with it is still freed.
            // Every other key is owned here and moved into its member through take_string.
            plist_dict_next_item(node, it, &key, &item);
            if (!item) {
                std::free(key);
                break;
            }
            members.emplace_back(take_string(key), convert(item, depth + 1));
        }
        std::free(it);
        return result;
    }
    default:
        return nullptr;
    }
}

struct CodeName {
    lockdownd_error_t code;
    const char *name;
};

// Only the codes listed here get a symbolic name; any other code, success included, falls to the
// numeric form in lockdown_error_text.
constexpr CodeName LOCKDOWN_NAMES[] = {
    {LOCKDOWN_E_INVALID_ARG, "LOCKDOWN_E_INVALID_ARG"},
    {LOCKDOWN_E_INVALID_CONF, "LOCKDOWN_E_INVALID_CONF"},
    {LOCKDOWN_E_PLIST_ERROR, "LOCKDOWN_E_PLIST_ERROR"},
    {LOCKDOWN_E_PAIRING_FAILED, "LOCKDOWN_E_PAIRING_FAILED"},
    {LOCKDOWN_E_SSL_ERROR, "LOCKDOWN_E_SSL_ERROR"},
    {LOCKDOWN_E_DICT_ERROR, "LOCKDOWN_E_DICT_ERROR"},
    {LOCKDOWN_E_RECEIVE_TIMEOUT, "LOCKDOWN_E_RECEIVE_TIMEOUT"},
    {LOCKDOWN_E_MUX_ERROR, "LOCKDOWN_E_MUX_ERROR"},
    {LOCKDOWN_E_NO_RUNNING_SESSION, "LOCKDOWN_E_NO_RUNNING_SESSION"},
    {LOCKDOWN_E_INVALID_RESPONSE, "LOCKDOWN_E_INVALID_RESPONSE"},
    {LOCKDOWN_E_MISSING_KEY, "LOCKDOWN_E_MISSING_KEY"},
    {LOCKDOWN_E_MISSING_VALUE, "LOCKDOWN_E_MISSING_VALUE"},
    {LOCKDOWN_E_GET_PROHIBITED, "LOCKDOWN_E_GET_PROHIBITED"},
    {LOCKDOWN_E_PASSWORD_PROTECTED, "LOCKDOWN_E_PASSWORD_PROTECTED"},
    {LOCKDOWN_E_USER_DENIED_PAIRING, "LOCKDOWN_E_USER_DENIED_PAIRING"},
    {LOCKDOWN_E_PAIRING_DIALOG_RESPONSE_PENDING, "LOCKDOWN_E_PAIRING_DIALOG_RESPONSE_PENDING"},
    {LOCKDOWN_E_MISSING_HOST_ID, "LOCKDOWN_E_MISSING_HOST_ID"},
    {LOCKDOWN_E_INVALID_HOST_ID, "LOCKDOWN_E_INVALID_HOST_ID"},
    {LOCKDOWN_E_SESSION_INACTIVE, "LOCKDOWN_E_SESSION_INACTIVE"},
    {LOCKDOWN_E_INVALID_SERVICE, "LOCKDOWN_E_INVALID_SERVICE"},
    {LOCKDOWN_E_MISSING_PAIR_RECORD, "LOCKDOWN_E_MISSING_PAIR_RECORD"},
    {LOCKDOWN_E_INVALID_PAIR_RECORD, "LOCKDOWN_E_INVALID_PAIR_RECORD"},
    {LOCKDOWN_E_SERVICE_PROHIBITED, "LOCKDOWN_E_SERVICE_PROHIBITED"},
    {LOCKDOWN_E_ESCROW_LOCKED, "LOCKDOWN_E_ESCROW_LOCKED"},
    {LOCKDOWN_E_PAIRING_PROHIBITED_OVER_THIS_CONNECTION,
     "LOCKDOWN_E_PAIRING_PROHIBITED_OVER_THIS_CONNECTION"},
    {LOCKDOWN_E_UNKNOWN_ERROR, "LOCKDOWN_E_UNKNOWN_ERROR"},
};

} // namespace

Value to_value(plist_t node) {
    return convert(node, 0);
}

QString string_item(plist_t dict, const char *key) {
    plist_t node =
        dict && plist_get_node_type(dict) == PLIST_DICT ? plist_dict_get_item(dict, key) : nullptr;
    if (!node || plist_get_node_type(node) != PLIST_STRING)
        return {};
    char *text = nullptr;
    plist_get_string_val(node, &text);
    return QString::fromStdString(take_string(text));
}

// Linear scan of the table: a listed code yields its name and number, and any other code yields
// "lockdown error N".
QString lockdown_error_text(lockdownd_error_t code) {
    for (const CodeName &entry : LOCKDOWN_NAMES) {
        if (entry.code == code)
            return u"%1 (%2)"_s.arg(QString::fromLatin1(entry.name)).arg(int(code));
    }
    return u"lockdown error %1"_s.arg(int(code));
}

// An SSL error counts as a pairing problem only when pairing is true. Codes not named here, and
// SSL errors outside pairing, are Library failures.
FailureKind lockdown_failure_kind(lockdownd_error_t code, bool pairing) {
    switch (code) {
    case LOCKDOWN_E_USER_DENIED_PAIRING:
        return FailureKind::TrustDeclined;
    case LOCKDOWN_E_PAIRING_DIALOG_RESPONSE_PENDING:
        return FailureKind::TrustPending;
    case LOCKDOWN_E_PASSWORD_PROTECTED:
        return FailureKind::PasscodeLocked;
    // A stale or missing pair record: the device does not know this host.
    case LOCKDOWN_E_INVALID_HOST_ID:
    case LOCKDOWN_E_MISSING_HOST_ID:
    case LOCKDOWN_E_INVALID_CONF:
    case LOCKDOWN_E_MISSING_PAIR_RECORD:
    case LOCKDOWN_E_INVALID_PAIR_RECORD:
        return FailureKind::NotPaired;
    // The device answered Pair with neither success nor a reason.
    case LOCKDOWN_E_PAIRING_FAILED:
        return FailureKind::PairingFatal;
    case LOCKDOWN_E_PAIRING_PROHIBITED_OVER_THIS_CONNECTION:
        return FailureKind::PairingOther;
    // Pairing is where the host's certificates are made from the device's key.
    case LOCKDOWN_E_SSL_ERROR:
        return pairing ? FailureKind::PairingOther : FailureKind::Library;
    default:
        return FailureKind::Library;
    }
}

// Always throws. pairing defaults to false in the header, so only callers passing true get the
// pairing reading of SSL errors.
void fail_lockdown(lockdownd_error_t code, bool pairing) {
    throw AdapterError(lockdown_failure_kind(code, pairing), lockdown_error_text(code));
}

// The returned Service owns the descriptor and frees it when dropped.
Service start_service(lockdownd_client_t client, const char *name) {
    lockdownd_service_descriptor_t service = nullptr;
    const lockdownd_error_t code = lockdownd_start_service(client, name, &service);
    if (code != LOCKDOWN_E_SUCCESS)
        fail_lockdown(code);
    return Service(service);
}

} // namespace device::imd
