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
// fetched once under a random name. It belongs to the document that asked: when another
// document takes the window's place, the answers nobody will fetch any more are freed at once;
// one the page never fetches is otherwise dropped after a minute.
class AnswerStore
{
  public:
    static constexpr int threshold_bytes = 64 * 1024;
    static constexpr const char* path_prefix = "/.answers/";

    QString put(const QString& page, std::string body);
    std::optional<std::string> take(const QString& name);
    // Frees every answer that was not stored for `page`.
    void keep_only(const QString& page);

  private:
    struct Entry
    {
        QString page;
        std::string body;
        qint64 stored_at;
    };
    QMutex mutex_;
    QHash<QString, Entry> answers_;
    QElapsedTimer clock_;
};

} // namespace lendra
