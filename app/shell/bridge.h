#pragma once

#include "answer_store.h"
#include "command_table.h"

#include <QObject>
#include <QString>
#include <QThreadPool>

namespace lendra {

// The one object the pages talk to over the web channel. A call carries a request id; the
// answer comes back as `settled` with the same id, exactly once.
class Bridge final : public QObject
{
    Q_OBJECT
public:
    Bridge(const commands::CommandTable& table, AnswerStore& answers, QObject* parent = nullptr);
    ~Bridge() override;

    Q_INVOKABLE void invoke(int request, const QString& name, const QString& args);

signals:
    void settled(int request, bool ok, const QString& text);
    // A large answer waits in the answer store under `name`; the page fetches it once.
    void settledLarge(int request, const QString& name);

private:
    void answer(int request, commands::Reply reply);

    const commands::CommandTable& table_;
    AnswerStore& answers_;
    QThreadPool workers_;
};

} // namespace lendra
