/*
 * Loads the device adapter module at run time and publishes its Adapter for adapter() to return.
 * The overload without arguments builds the path from the program's base directory and a
 * build-time file name. After a successful load the library stays loaded for the whole process. A
 * missing entry point raises LoadError with Qt's reason, which load_failure_text wraps with an
 * install hint for the platform.
 */
#include "loader.h"

#include "device.h"
#include "paths.h"

#include <QDir>
#include <QLibrary>
#include <atomic>

using namespace Qt::StringLiterals;

namespace device {

namespace {
// Atomic so that a thread calling adapter() sees the pointer stored by load.
std::atomic<Adapter *> g_adapter{nullptr};
}

void load() {
    load(QDir(paths::base_dir()).filePath(QStringLiteral(HALCYRIX_DEVICE_ADAPTER_FILE)));
}

void load(const QString &module_path) {
    // Kept loaded for the life of the process.
    auto *library = new QLibrary(module_path);
    // Everything resolved now: a device library that lacks a part fails here, not mid-install.
    library->setLoadHints(QLibrary::ResolveAllSymbolsHint);
    const auto entry =
        reinterpret_cast<halcyrix_device_adapter_fn>(library->resolve("halcyrix_device_adapter"));
    if (!entry) {
        const QString details = library->errorString();
        delete library;
        throw LoadError(details);
    }
    g_adapter = entry();
}

Adapter &adapter() {
    Adapter *loaded = g_adapter;
    if (!loaded)
        throw std::logic_error("the device module is not loaded");
    return *loaded;
}

QString load_failure_text(const QString &details) {
#ifdef Q_OS_WIN
    const QString hint =
        u"Переустановите Halcyrix (библиотеки поставляются вместе с программой) и установите "
        u"iTunes или «Apple Devices» для службы Apple Mobile Device."_s;
#else
    const QString hint =
        u"Установите зависимости программы: sudo apt install libimobiledevice6 usbmuxd"_s;
#endif
    return u"Не удалось загрузить библиотеку для работы с iPhone.\n"_s + hint + u"\n\nДетали: "_s +
           details;
}

} // namespace device
