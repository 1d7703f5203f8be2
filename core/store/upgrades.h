#pragma once

#include "store/result.h"

#include <sqlite3.h>

// The numbered upgrades that bring a database file of any earlier layout to the current one
// (schema.h). The file keeps the number of its layout as `PRAGMA user_version`; files written
// before the number was kept say 0, whatever columns they have, and every upgrade is then judged
// on the columns present.
namespace lendra::upgrades {

// What `open` answers for a file of a later layout, which it leaves as it found it.
inline constexpr const char* newer_database_message =
    "Cette base vient d’une version plus récente de Quillby-Lendra : mets le programme à jour pour l’ouvrir.";

// The layout number the file says it has.
Result<int> version_of(sqlite3* db);

// Runs every upgrade above `seen` (the number read when the connection opened) in one write
// transaction, and records the current number with them: all or nothing, and a second connection
// that upgraded the file meanwhile leaves nothing to do. Refuses a file of a later layout.
Result<void> bring_up_to_date(sqlite3* db, int seen);

// What every open repairs whatever the layout number: loans written by another tool without
// their item snapshot get it.
Result<void> repair(sqlite3* db);

} // namespace lendra::upgrades
