#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QMutex>
#include <QString>

#include <optional>
#include <string>

namespace lendra {

// Large answers (the item list with its photos) reach the page as a plain resource of the
// private scheme rather than inside a web-channel message: the channel re-encodes every
// message as JSON text twice, which costs seconds for tens of megabytes. Each answer is
// fetched once under a random name; one the page never fetches is dropped after a minute.
class AnswerStore
{
public:
    static constexpr int threshold_bytes = 64 * 1024;
    static constexpr const char* path_prefix = "/.answers/";

    QString put(std::string body);
    std::optional<std::string> take(const QString& name);

private:
    struct Entry
    {
        std::string body;
        qint64 stored_at;
    };
    QMutex mutex_;
    QHash<QString, Entry> answers_;
    QElapsedTimer clock_;
};

} // namespace lendra
