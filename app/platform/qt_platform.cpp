#include "qt_platform.h"

#include "identity.h"

#include <QStandardPaths>

namespace lendra {

Result<std::filesystem::path> QtPlatform::data_dir() const
{
    QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (base.isEmpty())
        return fail("Dossier de données de l’utilisateur introuvable.");
    return std::filesystem::path(base.toStdString()) / application_id;
}

} // namespace lendra
