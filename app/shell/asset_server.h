#pragma once

#include "answer_store.h"

#include <QByteArray>
#include <QString>
#include <QWebEngineUrlSchemeHandler>

namespace lendra {

inline constexpr const char* asset_scheme = "lendra";
inline constexpr const char* asset_host = "app";

// The page policy: nothing from the network, no inline script, no plug-in, no base address that
// would redirect the pages' own relative links, no form sent anywhere; the bridge scripts that
// the shell injects itself are not subject to it.
inline constexpr const char* content_security_policy =
    "default-src 'self'; img-src 'self' data: blob:; style-src 'self'; script-src 'self'; connect-src 'self'; "
    "object-src 'none'; base-uri 'none'; form-action 'none'";

// Shown instead of the pages once their renderer has stopped too often in a row.
inline constexpr const char* stopped_path = "/.arret";
inline constexpr const char* stopped_message =
    "La page de Quillby-Lendra s’est arrêtée plusieurs fois de suite. Fermez puis rouvrez le programme.";

// Registers the private scheme; must run before the application object exists.
void register_asset_scheme();

// Serves the pages compiled into the program (resource folder ":/web").
class AssetServer final : public QWebEngineUrlSchemeHandler
{
  public:
    AssetServer(AnswerStore& answers, QObject* parent) : QWebEngineUrlSchemeHandler(parent), answers_(answers) {}
    void requestStarted(QWebEngineUrlRequestJob* job) override;

    struct Asset
    {
        QByteArray mime;
        QByteArray body;
    };
    // The asset for a URL path; an unknown path falls back to path + ".html", then to index.html.
    static Asset resolve(const QString& path);

  private:
    AnswerStore& answers_;
};

} // namespace lendra
