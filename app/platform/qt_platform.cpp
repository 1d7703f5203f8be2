#include "qt_platform.h"

#include "identity.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>

namespace lendra {

Result<std::filesystem::path> QtPlatform::data_dir() const
{
    QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (base.isEmpty())
        return fail("Dossier de données de l’utilisateur introuvable.");
    return std::filesystem::path(base.toStdString()) / application_id;
}

Result<std::optional<std::filesystem::path>> QtPlatform::choose_save_path(const std::string& name,
                                                                          const std::string& filter_name,
                                                                          const std::string& extension) const
{
    if (!qApp)
        return fail("Fenêtre de l’application introuvable.");

    // Qt's own dialog rather than the desktop's: it needs no portal service, so it opens on any
    // X display, and it behaves the same on every desktop.
    auto ask = [&]() -> std::optional<std::filesystem::path> {
        QFileDialog dialog(window_.data(), "Enregistrer");
        dialog.setOption(QFileDialog::DontUseNativeDialog);
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setFileMode(QFileDialog::AnyFile);
        dialog.setNameFilter(
            QString("%1 (*.%2)").arg(QString::fromStdString(filter_name), QString::fromStdString(extension)));
        dialog.setDefaultSuffix(QString::fromStdString(extension));
        QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
        dialog.setDirectory(QDir(documents).exists() ? documents : QDir::homePath());
        dialog.selectFile(QString::fromStdString(name));
        dialog.setWindowModality(Qt::WindowModal);
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
            return std::nullopt;
        return std::filesystem::path(dialog.selectedFiles().constFirst().toStdString());
    };

    // Widgets live on the window's thread. The dialog's own event loop keeps serving the page
    // and the commands that answer at once while the worker that asked waits here.
    if (QThread::currentThread() == qApp->thread())
        return ask();
    std::optional<std::filesystem::path> chosen;
    QMetaObject::invokeMethod(qApp, [&] { chosen = ask(); }, Qt::BlockingQueuedConnection);
    return chosen;
}

Result<void> QtPlatform::open_url(const std::string& url) const
{
    QProcess opener;
    opener.setProgram("xdg-open");
    opener.setArguments({QString::fromStdString(url)});
    opener.setStandardInputFile(QProcess::nullDevice());
    opener.start();
    if (!opener.waitForStarted(-1))
        return fail("xdg-open : " + opener.errorString().toStdString());
    opener.waitForFinished(-1);
    if (opener.exitStatus() == QProcess::NormalExit && opener.exitCode() == 0)
        return {};
    QString said = QString::fromUtf8(opener.readAllStandardError()).trimmed();
    if (said.isEmpty())
        said = QString("xdg-open a échoué (code %1).").arg(opener.exitCode());
    return fail(said.toStdString());
}

} // namespace lendra
