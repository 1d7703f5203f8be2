/*
 * Holds large answers under random names until the page fetches each one once. put stores an
 * answer and drops any older than a minute, take hands one out and removes it, and keep_only drops
 * other documents' answers. One mutex guards all three.
 */
#include "answer_store.h"

#include <QMutexLocker>
#include <QUuid>

namespace lendra {

constexpr qint64 forget_after_ms = 60'000;

QString AnswerStore::put(const QString& page, std::string body)
{
    QMutexLocker lock(&mutex_);
    // The clock starts on the first put, so ages count from then.
    if (!clock_.isValid())
        clock_.start();
    qint64 now = clock_.elapsed();
    for (auto it = answers_.begin(); it != answers_.end();)
        it = now - it->stored_at > forget_after_ms ? answers_.erase(it) : std::next(it);
    QString name = QUuid::createUuid().toString(QUuid::WithoutBraces);
    answers_.insert(name, Entry{page, std::move(body), now});
    return name;
}

std::optional<std::string> AnswerStore::take(const QString& name)
{
    QMutexLocker lock(&mutex_);
    auto found = answers_.find(name);
    if (found == answers_.end())
        return std::nullopt;
    std::string body = std::move(found->body);
    answers_.erase(found);
    return body;
}

void AnswerStore::keep_only(const QString& page)
{
    QMutexLocker lock(&mutex_);
    for (auto it = answers_.begin(); it != answers_.end();)
        it = it->page != page ? answers_.erase(it) : std::next(it);
}

} // namespace lendra
