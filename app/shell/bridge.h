#pragma once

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
    Bridge(const commands::CommandTable& table, QObject* parent = nullptr);
    ~Bridge() override;

    Q_INVOKABLE void invoke(int request, const QString& name, const QString& args);

signals:
    void settled(int request, bool ok, const QString& text);

private:
    void answer(int request, const commands::Reply& reply);

    const commands::CommandTable& table_;
    QThreadPool workers_;
};

} // namespace lendra
