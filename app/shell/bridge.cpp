#include "bridge.h"

#include "page.h"

#include <QByteArray>
#include <QFile>
#include <QPointer>
#include <QThread>

#include <memory>

namespace lendra {
namespace {

constexpr const char* too_large = "lendraTooLarge";
constexpr const char* too_large_message = "Données envoyées trop volumineuses (128 Mo au plus).";

} // namespace

Bridge::Bridge(const commands::CommandTable& table, AnswerStore& answers, std::function<QUrl()> shown, QObject* parent)
    : QObject(parent), table_(table), answers_(answers), shown_(std::move(shown))
{
    // Worker commands mostly wait (dialogs, child processes, key derivation): a few threads suffice.
    workers_.setMaxThreadCount(8);
    // One thread takes the ordered commands, in the order they came: the pool runs jobs of equal
    // priority first come, first served, and its queued answers reach the window in that order.
    ordered_.setMaxThreadCount(1);
    ordered_.setExpiryTimeout(-1);
}

Bridge::~Bridge()
{
    ordered_.waitForDone();
    workers_.waitForDone();
}

bool Bridge::serves_shown_page() const
{
    return is_own_page(shown_());
}

void Bridge::attach(const QString& page)
{
    if (!serves_shown_page() || page.isEmpty())
        return;
    page_ = page;
    answers_.keep_only(page_);
    forget_uploads();
}

void Bridge::forget_page()
{
    page_.clear();
    answers_.keep_only(page_);
    forget_uploads();
}

void Bridge::forget_uploads()
{
    uploads_.clear();
    upload_bytes_ = 0;
}

void Bridge::remove_upload_folder() const
{
    std::error_code ignored;
    if (!upload_folder_.empty())
        std::filesystem::remove_all(upload_folder_, ignored);
}

void Bridge::take_download(QWebEngineDownloadRequest* download)
{
    // Only the program's own page may hand bytes over, only as a blob it made itself, and only
    // under the name of its current document.
    QString suggested = download->suggestedFileName();
    QString token = suggested.section('.', 0, 0);
    QString name = suggested.section('.', 1);
    bool ours = serves_shown_page() && download->page() && is_own_page(download->page()->url()) &&
                download->url().toString().startsWith("blob:lendra://app/") && !token.isEmpty() && token == page_ &&
                !name.isEmpty() && !upload_folder_.empty();
    if (!ours) {
        download->cancel();
        return;
    }
    std::error_code error;
    std::filesystem::create_directories(upload_folder_, error);
    std::filesystem::permissions(upload_folder_, std::filesystem::perms::owner_all, error);
    QString file = QString("%1.part").arg(QString::fromLatin1(QByteArray::number(quint64(download->id()))));
    download->setDownloadDirectory(QString::fromStdString(upload_folder_.string()));
    download->setDownloadFileName(file);
    QPointer<Bridge> self(this);
    auto refuse = [self, token, name](const QString& message) {
        if (self)
            emit self->uploaded(token, name, false, message);
    };
    connect(download, &QWebEngineDownloadRequest::receivedBytesChanged, this, [this, download] {
        if (std::size_t(download->receivedBytes()) + upload_bytes_ > max_upload_bytes) {
            download->setProperty(too_large, true);
            download->cancel();
        }
    });
    connect(download, &QWebEngineDownloadRequest::isFinishedChanged, this, [this, download, token, name, refuse] {
        std::filesystem::path path = std::filesystem::path(download->downloadDirectory().toStdString()) /
                                     download->downloadFileName().toStdString();
        auto cleanup = [&] {
            std::error_code ignored;
            std::filesystem::remove(path, ignored);
            download->deleteLater();
        };
        if (download->state() != QWebEngineDownloadRequest::DownloadCompleted) {
            refuse(download->property(too_large).toBool() ? QString(too_large_message)
                                                          : download->interruptReasonString());
            cleanup();
            return;
        }
        std::vector<std::uint8_t> bytes;
        QFile in(QString::fromStdString(path.string()));
        if (!in.open(QIODevice::ReadOnly) || in.size() > qint64(max_upload_bytes - upload_bytes_)) {
            refuse(in.isOpen() ? QString(too_large_message) : in.errorString());
            cleanup();
            return;
        }
        bytes.resize(std::size_t(in.size()));
        qint64 got = bytes.empty() ? 0 : in.read(reinterpret_cast<char*>(bytes.data()), in.size());
        in.close();
        cleanup();
        if (got != qint64(bytes.size())) {
            refuse("Lecture des données envoyées interrompue.");
            return;
        }
        // A page replaced meanwhile gets nothing.
        if (token != page_)
            return;
        upload_bytes_ += bytes.size();
        uploads_[name.toStdString()] = std::move(bytes);
        emit uploaded(token, name, true, QString());
    });
    download->accept();
}

void Bridge::invoke(const QString& page, int request, const QString& name, const QString& args)
{
    // A document that has not attached (or was replaced) gets nothing; neither does any
    // document the window is not supposed to show.
    if (!serves_shown_page() || page.isEmpty() || page != page_)
        return;
    // The bytes this call named travel with it; nothing of them stays behind.
    std::string prefix = std::to_string(request) + ".";
    auto sent = std::make_shared<commands::Uploads>();
    for (auto it = uploads_.lower_bound(prefix); it != uploads_.end() && it->first.starts_with(prefix);) {
        upload_bytes_ -= it->second.size();
        auto node = uploads_.extract(it++);
        sent->insert(std::move(node));
    }

    QPointer<Bridge> self(this);
    table_.dispatch(
        name.toStdString(), args.toStdString(), std::move(sent),
        [this](commands::Runs runs, commands::CommandTable::Job job) {
            (runs == commands::Runs::in_order ? ordered_ : workers_).start(std::move(job));
        },
        [self, page, request, window = thread()](commands::Reply reply) {
            if (QThread::currentThread() == window) {
                if (self)
                    self->answer(page, request, std::move(reply));
                return;
            }
            // A worker's answer goes back to the window's thread, where the page's channel lives.
            QMetaObject::invokeMethod(
                self.data(),
                [self, page, request, reply = std::move(reply)]() mutable {
                    if (self)
                        self->answer(page, request, std::move(reply));
                },
                Qt::QueuedConnection);
        });
}

void Bridge::answer(const QString& page, int request, commands::Reply reply)
{
    if (page != page_)
        return;
    if (reply.ok() && reply.value().size() >= AnswerStore::threshold_bytes)
        emit settledLarge(page, request, answers_.put(page, std::move(reply).value()));
    else if (reply.ok())
        emit settled(page, request, true, QString::fromStdString(reply.value()));
    else
        emit settled(page, request, false, QString::fromStdString(reply.error()));
}

} // namespace lendra
