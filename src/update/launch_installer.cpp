#include "updater.h"

#include <QFileInfo>
#include <QProcess>
#include <QStringList>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

using namespace Qt::StringLiterals;

namespace updater {

void launch_installer(const QString &path) {
#ifdef Q_OS_WIN
    if (QFileInfo(path).isFile()) {
        QProcess installer;
        installer.setProgram(path);
        // Inno Setup: no start prompt, silent with a progress window, no message boxes,
        // no restart, close the running copies of the program.
        installer.setArguments({u"/SP-"_s, u"/SILENT"_s, u"/SUPPRESSMSGBOXES"_s, u"/NORESTART"_s,
                                u"/CLOSEAPPLICATIONS"_s});
        installer.setCreateProcessArgumentsModifier(
            [](QProcess::CreateProcessArguments *arguments) {
                arguments->flags |= DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_NO_WINDOW;
                arguments->inheritHandles = false;
            });
        if (!installer.startDetached())
            throw UpdateError(u"Не удалось запустить установщик обновления."_s);
        return;
    }
#else
    Q_UNUSED(path);
#endif
    throw UpdateError(u"Установщик можно запустить только в Windows."_s);
}

} // namespace updater
