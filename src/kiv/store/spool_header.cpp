/*
 * Fetches the raw header bytes; interpreting them is left to change_counter_of.
 */
#include "kiv/store/spool_header.h"

#include <sqlite3.h>

namespace kiv {
std::optional<std::string> read_spool_header(sqlite3* db) {
  sqlite3_file* file = nullptr;
  // SQLite leaves pMethods null while no file is open, so xRead cannot be called.
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK ||
      file == nullptr || file->pMethods == nullptr) {
    return std::nullopt;
  }
  std::string header(kSpoolHeaderBytes, '\0');
  // A file under 100 bytes gives SQLITE_IOERR_SHORT_READ, hence nullopt.
  if (file->pMethods->xRead(file, header.data(), static_cast<int>(header.size()), 0) != SQLITE_OK)
    return std::nullopt;
  return header;
}

}  // namespace kiv
