#include "bridge.h"

#include "page.h"

#include <QPointer>

namespace lendra {

Bridge::Bridge(const commands::CommandTable& table, AnswerStore& answers, std::function<QUrl()> shown, QObject* parent)
    : QObject(parent), table_(table), answers_(answers), shown_(std::move(shown))
{
    // Worker commands mostly wait (dialogs, child processes, key derivation): a few threads suffice.
    workers_.setMaxThreadCount(8);
}

Bridge::~Bridge()
{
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
}

void Bridge::forget_page()
{
    page_.clear();
    answers_.keep_only(page_);
}

void Bridge::invoke(const QString& page, int request, const QString& name, const QString& args)
{
    // A document that has not attached (or was replaced) gets nothing; neither does any
    // document the window is not supposed to show.
    if (!serves_shown_page() || page.isEmpty() || page != page_)
        return;
    std::string command_name = name.toStdString();
    const commands::Command* command = table_.find(command_name);
    if (!command) {
        answer(page, request, commands::CommandTable::not_found(command_name));
        return;
    }
    if (command->runs == commands::Runs::at_once) {
        answer(page, request, commands::CommandTable::run(*command, command_name, args.toStdString()));
        return;
    }
    QPointer<Bridge> self(this);
    workers_.start([self, command, page, request, command_name, args_text = args.toStdString()] {
        auto reply = commands::CommandTable::run(*command, command_name, args_text);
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
