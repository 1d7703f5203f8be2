#pragma once

#include "answer_store.h"
#include "command_table.h"

#include <QObject>
#include <QString>
#include <QThreadPool>
#include <QUrl>

#include <functional>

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

  signals:
    void settled(const QString& page, int request, bool ok, const QString& text);
    // A large answer waits in the answer store under `name`; the page fetches it once.
    void settledLarge(const QString& page, int request, const QString& name);

  private:
    bool serves_shown_page() const;
    void answer(const QString& page, int request, commands::Reply reply);

    const commands::CommandTable& table_;
    AnswerStore& answers_;
    std::function<QUrl()> shown_;
    QString page_; // the token of the document that may receive answers; window thread only
    QThreadPool workers_;
};

} // namespace lendra
