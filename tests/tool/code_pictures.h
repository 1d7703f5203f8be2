#pragma once

#include <QProcess>
#include <QStringList>

#include <string>

namespace lendra::testing {

// A PNG of one code drawn by zint, another program's encoder: `kind` is zint's name for it (QRCODE,
// EANX, CODE128, ...), each module 8 pixels wide, with the quiet zones its standard asks for. False
// when zint failed.
inline bool write_code_picture(const std::string& path, const QString& kind, const std::string& text)
{
    QProcess zint;
    zint.start("zint", {"--barcode=" + kind, "--scale=8", "--quietzones", "--output=" + QString::fromStdString(path),
                        "--data=" + QString::fromStdString(text)});
    return zint.waitForFinished(20000) && zint.exitStatus() == QProcess::NormalExit && zint.exitCode() == 0;
}

} // namespace lendra::testing
