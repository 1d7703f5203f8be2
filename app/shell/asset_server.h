#pragma once

#include "answer_store.h"
#include "platform.h"

#include <QByteArray>
#include <QString>
#include <QThreadPool>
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

// Serves the pages compiled into the program (resource folder ":/web"), the large answers, and
// small images of the item photos at "/.photos/<item id>/thumb" (anything after a "?" only makes
// a new address for the page's image cache). A photo address names an item, never a file.
class AssetServer final : public QWebEngineUrlSchemeHandler
{
  public:
    static constexpr const char* photo_prefix = "/.photos/";
    // The list's images are squares of this side: the cards show them as 64-pixel squares, so
    // this stays sharp on screens of two device pixels per CSS pixel. Thousands of them stay
    // decoded in the page once scrolled past: each costs side * side * 4 bytes.
    static constexpr int thumbnail_side = 128;

    AssetServer(AnswerStore& answers, const Platform& platform, QObject* parent);
    ~AssetServer() override;
    void requestStarted(QWebEngineUrlRequestJob* job) override;

    struct Asset
    {
        QByteArray mime;
        QByteArray body;
    };
    // The asset for a URL path; an unknown path falls back to path + ".html", then to index.html.
    static Asset resolve(const QString& path);

    // A small JPEG of the photo, or nothing when it is not a readable image of a sane size.
    static QByteArray thumbnail(const std::string& jpeg);

  private:
    void serve_photo(QWebEngineUrlRequestJob* job, const QString& rest);

    AnswerStore& answers_;
    const Platform& platform_;
    // Photos are read and scaled off the window's thread, two at a time.
    QThreadPool photo_workers_;
};

} // namespace lendra
