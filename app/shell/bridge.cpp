#include "bridge.h"

#include <QPointer>

namespace lendra {

Bridge::Bridge(const commands::CommandTable& table, AnswerStore& answers, QObject* parent)
    : QObject(parent), table_(table), answers_(answers)
{
    // Worker commands mostly wait (dialogs, child processes, key derivation): a few threads suffice.
    workers_.setMaxThreadCount(8);
}

Bridge::~Bridge()
{
    workers_.waitForDone();
}

void Bridge::invoke(int request, const QString& name, const QString& args)
{
    std::string command_name = name.toStdString();
    const commands::Command* command = table_.find(command_name);
    if (!command) {
        answer(request, commands::CommandTable::not_found(command_name));
        return;
    }
    if (command->runs == commands::Runs::at_once) {
        answer(request, commands::CommandTable::run(*command, command_name, args.toStdString()));
        return;
    }
    QPointer<Bridge> self(this);
    workers_.start([self, command, request, command_name, args_text = args.toStdString()] {
        auto reply = commands::CommandTable::run(*command, command_name, args_text);
        QMetaObject::invokeMethod(
            self.data(),
            [self, request, reply = std::move(reply)]() mutable {
                if (self)
                    self->answer(request, std::move(reply));
            },
            Qt::QueuedConnection);
    });
}

void Bridge::answer(int request, commands::Reply reply)
{
    if (reply.ok() && reply.value().size() >= AnswerStore::threshold_bytes)
        emit settledLarge(request, answers_.put(std::move(reply).value()));
    else if (reply.ok())
        emit settled(request, true, QString::fromStdString(reply.value()));
    else
        emit settled(request, false, QString::fromStdString(reply.error()));
}

} // namespace lendra
