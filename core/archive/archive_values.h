#pragma once

#include "store/result.h"

#include <sqlite3.h>

// The values of a database rebuilt from an archive, judged by the rules the program applies when
// it writes them. An archive may come from anywhere: a value the program would never write must
// not reach the live database, where every later start, list or document would meet it.
namespace lendra::archive {

// Judges every row of `db`, a database just rebuilt in the program's own layout, inside the
// caller's transaction:
// - a text longer than its field allows, or a loan day that is not a day, refuses the archive
//   with a message naming the field (nothing can stand in for a name or a planned return);
// - a JSON text the program keeps (extension and service logs, kits, missing accessories, return
//   photos, mail settings, signatures, item snapshots) that is not valid, too long, nested too
//   deep or not of the shape the program writes goes back to its empty form, or, for a list,
//   keeps only its well-formed entries;
// - a photo that no decoder could show within its budget is left out.
Result<void> check_values(sqlite3* db);

} // namespace lendra::archive
