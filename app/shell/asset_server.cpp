#include "asset_server.h"

#include <QBuffer>
#include <QFile>
#include <QUrl>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

namespace lendra {
namespace {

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
    QByteArray meta = QByteArray("<meta http-equiv=\"Content-Security-Policy\" content=\"") + content_security_policy +
                      "\">";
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
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::LocalScheme |
                    QWebEngineUrlScheme::LocalAccessAllowed);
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
    Asset asset = resolve(job->requestUrl().path());
    auto* buffer = new QBuffer(job);
    buffer->setData(asset.body);
    buffer->open(QIODevice::ReadOnly);
    job->reply(asset.mime, buffer);
}

} // namespace lendra
