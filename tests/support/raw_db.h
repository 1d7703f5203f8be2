/*
 * Owns one sqlite3 handle, opened by the constructor and closed by the destructor, so copying is
 * forbidden. `exec` runs statements and throws with the failing SQL appended. `rows` and `one`
 * read results back as text.
 */
#pragma once

#include <sqlite3.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace lendra::testing {

// A plain SQLite connection, outside the program's own code, to prepare and inspect files.
class RawDb
{
  public:
    explicit RawDb(const std::string& path)
    {
        // On failure the message is read from the handle `sqlite3_open` still sets.
        if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK)
            throw std::runtime_error(sqlite3_errmsg(db_));
    }
    ~RawDb() { sqlite3_close_v2(db_); }
    RawDb(const RawDb&) = delete;
    RawDb& operator=(const RawDb&) = delete;

    void exec(const std::string& sql)
    {
        char* message = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
            std::string text = message ? message : "";
            sqlite3_free(message);
            throw std::runtime_error(text + " in: " + sql);
        }
    }

    // Every row of a query, each column as text ("NULL" for null), joined by "|".
    std::vector<std::string> rows(const std::string& sql)
    {
        std::vector<std::string> out;
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
            throw std::runtime_error(sqlite3_errmsg(db_));
        // Stepping stops at the first result that isn't a row, whether the query finished or
        // failed.
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            std::string row;
            for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
                if (i)
                    row += "|";
                auto* text = sqlite3_column_text(stmt, i);
                // Numbers come back in their text form, for example 3 as "3".
                row += text ? reinterpret_cast<const char*>(text) : "NULL";
            }
            out.push_back(row);
        }
        sqlite3_finalize(stmt);
        return out;
    }

    std::string one(const std::string& sql)
    {
        auto all = rows(sql);
        return all.empty() ? std::string("<none>") : all.front();
    }

    sqlite3* get() const { return db_; }

  private:
    sqlite3* db_ = nullptr;
};

} // namespace lendra::testing
