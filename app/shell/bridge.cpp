#include "bridge.h"

#include "failures.h"
#include "page.h"

#include <QByteArray>
#include <QPointer>
#include <QThread>

#include <cerrno>
#include <memory>
#include <system_error>

namespace lendra {
namespace {

constexpr const char* too_large = "lendraTooLarge";
constexpr const char* too_large_message = "Données envoyées trop volumineuses (128 Mo au plus).";
constexpr const char* too_many_message =
    "Trop de données sont en cours d’envoi : attends la fin des envois en cours puis réessaie.";
constexpr const char* incomplete_message = "Données envoyées incomplètes : réessaie.";
// Room kept free on the cache's disk beside the pieces, for the rest of the system.
constexpr std::uint64_t free_space_margin = 16u * 1024 * 1024;

// The command table, which knows nothing of the web engine, names this reason by its number.
static_assert(QWebEngineDownloadRequest::FileNoSpace == commands::download_no_space);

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
    waiting_bytes_ = 0;
}

void Bridge::remove_upload_folder() const
{
    std::error_code ignored;
    if (!upload_folder_.empty())
        std::filesystem::remove_all(upload_folder_, ignored);
}

std::optional<QString> Bridge::refusal(std::uint64_t announced, std::uint64_t held, std::uint64_t free_space)
{
    if (announced > max_upload_bytes)
        return QString(too_large_message);
    if (held + announced > max_held_bytes)
        return QString(too_many_message);
    if (announced + free_space_margin > free_space)
        return QString::fromStdString(commands::explain_failure(errno_error(ENOSPC)));
    return std::nullopt;
}

void Bridge::take_download(QWebEngineDownloadRequest* download)
{
    // Only the program's own page may hand bytes over, only as a blob it made itself, and only
    // under the name of its current document: "<page>.<request>.<argument>.<size>".
    QString suggested = download->suggestedFileName();
    QString token = suggested.section('.', 0, 0);
    QString name = suggested.section('.', 1, 2);
    bool counted = false;
    std::uint64_t announced = suggested.section('.', 3, 3).toULongLong(&counted);
    bool ours = serves_shown_page() && download->page() && is_own_page(download->page()->url()) &&
                download->url().toString().startsWith("blob:lendra://app/") && !token.isEmpty() && token == page_ &&
                suggested.count('.') == 3 && name.count('.') == 1 && counted && !upload_folder_.empty();
    if (!ours) {
        download->cancel();
        return;
    }
    QPointer<Bridge> self(this);
    auto refuse = [self, token, name](const QString& message) {
        if (self)
            emit self->uploaded(token, name, false, message);
    };
    std::error_code error;
    std::filesystem::create_directories(upload_folder_, error);
    std::filesystem::permissions(upload_folder_, std::filesystem::perms::owner_all, error);
    auto space = std::filesystem::space(upload_folder_, error);
    // Refused before a byte is written: the page said how many bytes it sends.
    if (auto why = refusal(announced, waiting_bytes_ + arriving_bytes_, error ? 0 : space.available)) {
        download->cancel();
        refuse(*why);
        return;
    }
    arriving_bytes_ += announced;
    QString file = QString("%1.part").arg(QString::fromLatin1(QByteArray::number(quint64(download->id()))));
    download->setDownloadDirectory(QString::fromStdString(upload_folder_.string()));
    download->setDownloadFileName(file);
    // A page that sends more than it announced is stopped there.
    connect(download, &QWebEngineDownloadRequest::receivedBytesChanged, this, [download, announced] {
        if (std::uint64_t(download->receivedBytes()) > announced) {
            download->setProperty(too_large, true);
            download->cancel();
        }
    });
    connect(download, &QWebEngineDownloadRequest::isFinishedChanged, this,
            [this, download, token, name, announced, refuse] {
                arriving_bytes_ -= announced;
                download->deleteLater();
                std::filesystem::path path = std::filesystem::path(download->downloadDirectory().toStdString()) /
                                             download->downloadFileName().toStdString();
                // The piece owns its file from here: whatever becomes of it, the file goes with it.
                commands::Upload upload = commands::Upload::file(path, announced);
                if (download->state() != QWebEngineDownloadRequest::DownloadCompleted) {
                    refuse(download->property(too_large).toBool()
                               ? QString(too_large_message)
                               : QString::fromStdString(commands::explain_failure(commands::download_error(
                                     download->interruptReason(), download->interruptReasonString().toStdString()))));
                    return;
                }
                std::error_code error;
                if (std::filesystem::file_size(path, error) != announced || error) {
                    refuse(incomplete_message);
                    return;
                }
                // A page replaced meanwhile gets nothing.
                if (token != page_)
                    return;
                waiting_bytes_ += announced;
                uploads_[name.toStdString()] = std::move(upload);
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
        waiting_bytes_ -= it->second.size();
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
