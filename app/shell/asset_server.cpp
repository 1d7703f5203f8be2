#include "asset_server.h"

#include <QBuffer>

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
    StringDevice(std::string body, QObject* parent) : QIODevice(parent), body_(std::move(body)) {}
    bool isSequential() const override { return false; }
    qint64 size() const override { return qint64(body_.size()); }

  protected:
    qint64 readData(char* data, qint64 max) override
    {
        qint64 left = qint64(body_.size()) - pos();
        qint64 count = std::min(max, left);
        if (count <= 0)
            return -1;
        std::memcpy(data, body_.data() + pos(), size_t(count));
        return count;
    }
    qint64 writeData(const char*, qint64) override { return -1; }

  private:
    std::string body_;
};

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

AssetServer::Asset AssetServer::resolve(const QString& url_path)
{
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
    if (path.endsWith(".html"))
        body = with_policy(std::move(body));
    return {mime_for(path), body};
}

void AssetServer::requestStarted(QWebEngineUrlRequestJob* job)
{
    if (job->requestMethod() != "GET" || job->requestUrl().host() != asset_host) {
        job->fail(QWebEngineUrlRequestJob::RequestDenied);
        return;
    }
    QString path = job->requestUrl().path();
    if (path.startsWith(AnswerStore::path_prefix)) {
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
