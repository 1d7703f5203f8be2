/*
 * Answers requests of the private scheme. A GET to the app host gets one of four things: a large
 * answer taken from the store, a photo thumbnail made on a worker thread, the stopped page, or a
 * compiled-in file, with the page policy added to HTML bodies. Photo replies are dropped when the
 * job or the server has gone before the worker ends.
 */
#include "asset_server.h"

#include "item_commands.h"
#include "items/jpeg_budget.h"

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QPointer>

#include <algorithm>
#include <cstring>
#include <string>
#include <QFile>
#include <QUrl>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

namespace lendra {
namespace {

// Serves a large answer from the string it was written into, without another copy.
class StringDevice final : public QIODevice
{
  public:
    // Takes the body by move; reads come straight from it and writes are refused.
    StringDevice(std::string body, QObject* parent) : QIODevice(parent), body_(std::move(body)) {}
    // Random access lets the engine learn the size and read from any position; QIODevice advances
    // pos() by what readData returns.
    bool isSequential() const override { return false; }
    qint64 size() const override { return qint64(body_.size()); }

  protected:
    qint64 readData(char* data, qint64 max) override
    {
        qint64 left = qint64(body_.size()) - pos();
        qint64 count = std::min(max, left);
        // At or past the end, -1 tells the reader that no more data follows.
        if (count <= 0)
            return -1;
        std::memcpy(data, body_.data() + pos(), size_t(count));
        return count;
    }
    qint64 writeData(const char*, qint64) override { return -1; }

  private:
    std::string body_;
};

// Chooses the content type by suffix alone; anything else is sent as opaque bytes.
QByteArray mime_for(const QString& path)
{
    if (path.endsWith(".html"))
        return "text/html;charset=utf-8";
    if (path.endsWith(".css"))
        return "text/css;charset=utf-8";
    if (path.endsWith(".js"))
        return "text/javascript;charset=utf-8";
    if (path.endsWith(".svg"))
        return "image/svg+xml";
    return "application/octet-stream";
}

// False when the name is refused or no such compiled-in resource exists.
bool read_asset(const QString& path, QByteArray& body)
{
    // Resource paths cannot climb out of the folder, but refuse such names outright.
    if (path.isEmpty() || path.contains("..") || path.endsWith('/'))
        return false;
    QFile file(":/web/" + path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    body = file.readAll();
    return true;
}

// Puts the policy in the page itself, ahead of anything that could load.
QByteArray with_policy(QByteArray html)
{
    // The meta element goes right after the first "<head>" (six characters), so it precedes every
    // script and style the document names; without that exact tag it goes in front of everything.
    QByteArray meta =
        QByteArray("<meta http-equiv=\"Content-Security-Policy\" content=\"") + content_security_policy + "\">";
    int head = html.indexOf("<head>");
    if (head >= 0)
        html.insert(head + 6, meta);
    else
        html.prepend(meta);
    return html;
}

} // namespace

void register_asset_scheme()
{
    QWebEngineUrlScheme scheme(asset_scheme);
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    // A secure context for the pages; local, so that no web page may load from it; and no access
    // to local files from it.
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::LocalScheme);
    QWebEngineUrlScheme::registerScheme(scheme);
}

AssetServer::AssetServer(AnswerStore& answers, const Platform& platform, QObject* parent)
    : QWebEngineUrlSchemeHandler(parent), answers_(answers), platform_(platform)
{
    photo_workers_.setMaxThreadCount(2);
}

AssetServer::~AssetServer()
{
    // Queued photo jobs are dropped and running ones awaited, so no worker outlives the server.
    photo_workers_.clear();
    photo_workers_.waitForDone();
}

QByteArray AssetServer::thumbnail(const std::string& jpeg)
{
    // The header says what decoding would cost before any pixel is decoded: a stored photo (from
    // an archive, say) that declares more than the budget is refused, so that one photo cannot
    // take the memory of the program.
    auto shape = jpeg::read_shape(jpeg);
    if (!shape || !jpeg::within_budget(*shape))
        return {};
    // Wraps the caller's string without copying; it outlives the reader, since both end in this
    // call.
    QByteArray bytes = QByteArray::fromRawData(jpeg.data(), qsizetype(jpeg.size()));
    QBuffer in(&bytes);
    in.open(QIODevice::ReadOnly);
    QImageReader reader(&in, "jpeg");
    reader.setAutoTransform(true);
    QSize size = reader.size();
    if (!size.isValid() || size.isEmpty())
        return {};
    // Example: a 1000x600 photo is scaled by expanding to 213x128, and the clip starts at x = (213
    // - 128) / 2 = 42, keeping the middle 128x128.
    if (size.width() > thumbnail_side && size.height() > thumbnail_side) {
        // Scaled to cover the square and its middle kept, as the card's own crop would show it.
        QSize covering = size.scaled(thumbnail_side, thumbnail_side, Qt::KeepAspectRatioByExpanding);
        reader.setScaledSize(covering);
        reader.setScaledClipRect(QRect((covering.width() - thumbnail_side) / 2,
                                       (covering.height() - thumbnail_side) / 2, thumbnail_side, thumbnail_side));
    } else if (size.width() > thumbnail_side || size.height() > thumbnail_side) {
        reader.setScaledSize(size.scaled(thumbnail_side, thumbnail_side, Qt::KeepAspectRatio));
    }
    QImage image = reader.read();
    if (image.isNull())
        return {};
    QByteArray out;
    QBuffer sink(&out);
    sink.open(QIODevice::WriteOnly);
    QImageWriter writer(&sink, "jpeg");
    writer.setQuality(82);
    if (!writer.write(image))
        return {};
    return out;
}

void AssetServer::serve_photo(QWebEngineUrlRequestJob* job, const QString& rest)
{
    QStringList parts = rest.split('/');
    if (parts.size() != 2 || parts[1] != "thumb") {
        job->fail(QWebEngineUrlRequestJob::UrlInvalid);
        return;
    }
    // The job may be deleted when the page stops waiting, and the server may be destroyed, while
    // the worker runs.
    QPointer<QWebEngineUrlRequestJob> waiting(job);
    QPointer<AssetServer> self(this);
    std::string id = parts[0].toStdString();
    // Off the window's thread: fetches the item's photo and makes its thumbnail; a photo that
    // yields no thumbnail is answered as not found.
    photo_workers_.start([self, waiting, id, platform = &platform_] {
        commands::PhotoReply photo = commands::item_photo_reply(*platform, id);
        QByteArray image;
        if (photo.status == 200) {
            image = thumbnail(photo.body);
            if (image.isEmpty())
                photo.status = 404;
        }
        int status = photo.status;
        if (!self)
            return;
        // Queued to the server's thread, where the job is answered only if it still exists.
        QMetaObject::invokeMethod(
            self.data(),
            [waiting, status, image] {
                if (!waiting)
                    return; // the page stopped waiting (it went away, or the card left the list)
                if (status != 200) {
                    // Status 400 becomes an invalid address, 404 not found, and any other failure
                    // a failed request.
                    waiting->fail(status == 400   ? QWebEngineUrlRequestJob::UrlInvalid
                                  : status == 404 ? QWebEngineUrlRequestJob::UrlNotFound
                                                  : QWebEngineUrlRequestJob::RequestFailed);
                    return;
                }
                auto* buffer = new QBuffer(waiting.data());
                buffer->setData(image);
                buffer->open(QIODevice::ReadOnly);
                waiting->reply("image/jpeg", buffer);
            },
            Qt::QueuedConnection);
    });
}

AssetServer::Asset AssetServer::resolve(const QString& url_path)
{
    // Example: "/items" is not a resource, so "items.html" is tried, then index.html; an empty
    // path means index.html.
    QString path = url_path.startsWith('/') ? url_path.mid(1) : url_path;
    if (path.isEmpty())
        path = "index.html";
    QByteArray body;
    if (!read_asset(path, body)) {
        path = path + ".html";
        if (!read_asset(path, body)) {
            path = "index.html";
            read_asset(path, body);
        }
    }
    // Judged by the final path's suffix, so a fallback to a page also gets the policy.
    if (path.endsWith(".html"))
        body = with_policy(std::move(body));
    return {mime_for(path), body};
}

void AssetServer::requestStarted(QWebEngineUrlRequestJob* job)
{
    // The method and host are checked before any lookup, so no request for another host reaches
    // the store or the photos.
    if (job->requestMethod() != "GET" || job->requestUrl().host() != asset_host) {
        job->fail(QWebEngineUrlRequestJob::RequestDenied);
        return;
    }
    QString path = job->requestUrl().path();
    if (path.startsWith(AnswerStore::path_prefix)) {
        // The name follows the prefix; take removes the answer, so fetching the same name again
        // finds nothing.
        auto body = answers_.take(path.mid(int(std::strlen(AnswerStore::path_prefix))));
        if (!body) {
            job->fail(QWebEngineUrlRequestJob::UrlNotFound);
            return;
        }
        auto* device = new StringDevice(std::move(*body), job);
        device->open(QIODevice::ReadOnly);
        job->reply("application/json;charset=utf-8", device);
        return;
    }
    if (path.startsWith(photo_prefix)) {
        serve_photo(job, path.mid(int(std::strlen(photo_prefix))));
        return;
    }
    if (path == stopped_path) {
        auto* buffer = new QBuffer(job);
        buffer->setData(with_policy(QByteArray("<!doctype html><html lang=\"fr\"><head><meta charset=\"utf-8\">"
                                               "<title>Quillby-Lendra</title></head><body><p>") +
                                    stopped_message + "</p></body></html>"));
        buffer->open(QIODevice::ReadOnly);
        job->reply("text/html;charset=utf-8", buffer);
        return;
    }
    Asset asset = resolve(path);
    auto* buffer = new QBuffer(job);
    buffer->setData(asset.body);
    buffer->open(QIODevice::ReadOnly);
    job->reply(asset.mime, buffer);
}

} // namespace lendra
