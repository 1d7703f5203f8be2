#include "failures.h"

#include <sqlite3.h>

#include <array>
#include <cerrno>
#include <system_error>

namespace lendra::commands {
namespace {

// The advice for each fault, by what it asks of the user.
constexpr const char* disk_full = "Le disque est plein : libère de la place puis réessaie.";
constexpr const char* quota_reached = "Ton espace disque autorisé est épuisé : libère de la place puis réessaie.";
constexpr const char* read_only = "Le dossier des données est en lecture seule : vérifie le disque ou les droits "
                                  "d’accès puis réessaie.";
constexpr const char* no_access = "Le programme n’a pas le droit d’écrire dans le dossier des données : vérifie "
                                  "les droits d’accès puis réessaie.";
constexpr const char* not_database = "Le fichier des données n’est pas une base de données du programme : "
                                     "restaure une sauvegarde ou déplace ce fichier.";
constexpr const char* corrupt = "Le fichier des données est endommagé : restaure une sauvegarde.";
constexpr const char* busy = "La base de données est occupée par un autre programme ; réessaie dans un instant.";
constexpr const char* disk_error = "Le disque ne répond pas correctement : vérifie-le puis réessaie.";
constexpr const char* cannot_open = "Le fichier des données ne peut pas être ouvert : vérifie le disque et les "
                                    "droits d’accès puis réessaie.";

struct Advice
{
    std::string text; // the engine's or the system's own text
    const char* advice;
};

// The engine's texts are those of its result codes (what `sqlite3_errmsg` gives for them); the
// system's those of errno values in the language the program runs in.
std::array<Advice, 16> known_faults()
{
    auto os = [](int code) { return std::system_category().message(code); };
    return {{
        {sqlite3_errstr(SQLITE_FULL), disk_full},
        {os(ENOSPC), disk_full},
        // What the web engine says of a hand-over that found no room.
        {"Insufficient space on the target drive", disk_full},
        {os(EDQUOT), quota_reached},
        {sqlite3_errstr(SQLITE_READONLY), read_only},
        {os(EROFS), read_only},
        {os(EACCES), no_access},
        {os(EPERM), no_access},
        {sqlite3_errstr(SQLITE_PERM), no_access},
        {sqlite3_errstr(SQLITE_NOTADB), not_database},
        {sqlite3_errstr(SQLITE_CORRUPT), corrupt},
        {sqlite3_errstr(SQLITE_BUSY), busy},
        {sqlite3_errstr(SQLITE_LOCKED), busy},
        {sqlite3_errstr(SQLITE_IOERR), disk_error},
        {os(EIO), disk_error},
        {sqlite3_errstr(SQLITE_CANTOPEN), cannot_open},
    }};
}

// The engine adds a detail after a colon to some texts ("database table is locked: items").
bool names(std::string_view message, std::string_view text)
{
    return message == text || (message.starts_with(text) && message.substr(text.size()).starts_with(": "));
}

} // namespace

std::string explain_failure(std::string_view message)
{
    static const auto faults = known_faults();
    for (const auto& fault : faults) {
        if (!fault.text.empty() && names(message, fault.text))
            return std::string(fault.advice) + " (" + std::string(message) + ")";
    }
    return std::string(message);
}

} // namespace lendra::commands
