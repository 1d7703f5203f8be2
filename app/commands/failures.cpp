/*
 * Turns a failed command's Error into the text shown to the user. advice() chooses by the error's
 * kind: engine codes go through engine_advice, errno values through system_advice, download
 * reasons match only download_no_space, and plain messages get nothing. explain_failure puts the
 * chosen sentence before the original text, or returns that text alone when no sentence applies.
 */
#include "failures.h"

#include <sqlite3.h>

#include <cerrno>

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

// The engine's extended codes share the low byte of their primary code ("database table is
// locked" is SQLITE_LOCKED_SHAREDCACHE, a kind of SQLITE_LOCKED).
const char* engine_advice(int code)
{
    // Only the low byte is compared, so SQLITE_IOERR_FSYNC gets the disk advice and
    // SQLITE_BUSY_SNAPSHOT the busy advice.
    switch (code & 0xff) {
    case SQLITE_FULL:
        return disk_full;
    case SQLITE_READONLY:
        return read_only;
    case SQLITE_PERM:
        return no_access;
    case SQLITE_NOTADB:
        return not_database;
    case SQLITE_CORRUPT:
        return corrupt;
    case SQLITE_BUSY:
    // A lock held by another connection gets the same advice as a busy file.
    case SQLITE_LOCKED:
        return busy;
    case SQLITE_IOERR:
        return disk_error;
    case SQLITE_CANTOPEN:
        return cannot_open;
    default:
        // A null answer leaves the engine's own message unchanged.
        return nullptr;
    }
}

const char* system_advice(int code)
{
    switch (code) {
    case ENOSPC:
        return disk_full;
    case EDQUOT:
        return quota_reached;
    case EROFS:
        return read_only;
    // Both refusals to write give the same advice about access rights.
    case EACCES:
    case EPERM:
        return no_access;
    case EIO:
        return disk_error;
    default:
        return nullptr;
    }
}

const char* advice(const Error& error)
{
    switch (error.kind) {
    case ErrorKind::engine:
        return engine_advice(error.code);
    case ErrorKind::system:
        return system_advice(error.code);
    case ErrorKind::download:
        // Any other interrupt reason keeps only the web engine's own text.
        return error.code == download_no_space ? disk_full : nullptr;
    case ErrorKind::message:
        return nullptr;
    }
    // Reached only when kind holds a value outside the enumerators; no advice is given.
    return nullptr;
}

} // namespace

std::string explain_failure(const Error& error)
{
    // The advice comes first and the original message follows in parentheses, so none of the
    // original text is lost.
    if (const char* what_to_do = advice(error))
        return std::string(what_to_do) + " (" + error.message + ")";
    return error.message;
}

} // namespace lendra::commands
