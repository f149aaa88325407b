// ipatool's output and pasted App Store links are untrusted text: the readers must
// neither crash nor break their own promises on any input.
#include "internal.h"

#include <cstdlib>

using namespace Qt::StringLiterals;

namespace {

void require(bool condition) {
    if (!condition)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));

    store::_is_success(text);
    const QString raw = store::_extract_error(text);
    require(!raw.isEmpty() && raw.size() <= 4000);
    store::_translate_error(raw, size % 2 == 0);

    for (const QString &line : text.split(u'\n')) {
        if (const auto object = store::_output_object(line)) {
            const QString email = store::_find_email(*object);
            require(email.isEmpty() || store::normalize_account_email(email) == email);
        }
    }

    if (const auto id = store::parse_app_store_id(text))
        require(*id >= 1 && *id <= store::MAX_APP_STORE_ID);
    return 0;
}
