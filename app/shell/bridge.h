#pragma once

#include "answer_store.h"
#include "command_table.h"

#include <QObject>
#include <QString>
#include <QThreadPool>
#include <QUrl>
#include <QWebEngineDownloadRequest>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <functional>
#include <string>

namespace lendra {

// The one object the pages talk to over the web channel. Each document names itself with a
// random token when it connects (`attach`); a call carries that token and a request id, and the
// answer comes back as `settled` with both, exactly once. Request ids start again at 1 in every
// document, so an answer is delivered only to the document that asked: one that arrives after
// the page was reloaded or replaced is dropped, and its stored payload with it.
class Bridge final : public QObject
{
    Q_OBJECT
  public:
    // `shown` tells the address of the document the window shows now: only the program's own
    // pages are served, whatever script reaches the channel.
    Bridge(const commands::CommandTable& table, AnswerStore& answers, std::function<QUrl()> shown,
           QObject* parent = nullptr);
    ~Bridge() override;

    Q_INVOKABLE void attach(const QString& page);
    Q_INVOKABLE void invoke(const QString& page, int request, const QString& name, const QString& args);

    // The document is gone (its renderer ended): nothing outstanding will be collected.
    void forget_page();

    // Large byte arguments leave the page as a download of a blob of its own, named
    // "<page>.<request>.<argument>", which the engine writes to disk at disk speed (the web
    // channel carries about 10 MB a second). The bytes wait here for the call that names them
    // ("<request>.<argument>"); `uploaded` tells the page when they have arrived, or why not.
    // Downloads go into `folder`, which only this process uses.
    void set_upload_folder(std::filesystem::path folder) { upload_folder_ = std::move(folder); }
    void take_download(QWebEngineDownloadRequest* download);
    void remove_upload_folder() const;

    // Waits at most `ms` for the commands under way, on either pool; true when none is left.
    bool wait_for_workers(int ms) { return workers_.waitForDone(ms) && ordered_.waitForDone(ms); }

    // One piece of bytes: above the largest archive a command takes as bytes (100 000 000 bytes). A larger
    // one is refused by the page before it leaves, and here again from the size it announces,
    // before a byte is written; the call that names it fails.
    static constexpr std::uint64_t max_upload_bytes = 128u * 1024 * 1024;
    // All pieces arriving or waiting for their call at once. They wait on the cache's disk, not in
    // memory, so several large ones may be sent together; the disk must also keep room for them.
    static constexpr std::uint64_t max_held_bytes = 1024u * 1024 * 1024;

    // Why a piece announcing `announced` bytes cannot be taken while `held` bytes are held and
    // `free_space` bytes are free on the cache's disk; nothing when it can.
    static std::optional<QString> refusal(std::uint64_t announced, std::uint64_t held, std::uint64_t free_space);

  signals:
    void settled(const QString& page, int request, bool ok, const QString& text);
    // A large answer waits in the answer store under `name`; the page fetches it once.
    void settledLarge(const QString& page, int request, const QString& name);
    void uploaded(const QString& page, const QString& name, bool ok, const QString& message);

  private:
    bool serves_shown_page() const;
    void forget_uploads();
    void answer(const QString& page, int request, commands::Reply reply);

    const commands::CommandTable& table_;
    AnswerStore& answers_;
    std::function<QUrl()> shown_;
    QString page_;                     // the token of the document that may receive answers; window thread only
    commands::Uploads uploads_;        // of page_, window thread only
    std::uint64_t waiting_bytes_ = 0;  // in uploads_
    std::uint64_t arriving_bytes_ = 0; // announced by downloads not finished, of any page
    std::filesystem::path upload_folder_;
    QThreadPool workers_;
    QThreadPool ordered_; // the `in_order` commands, one at a time
};

} // namespace lendra
