/* The floor hook-check is measured against: open the spool and count its pending rows. */
#include <sqlite3.h>

int main(int argc, char** argv) {
  sqlite3* db = 0;
  sqlite3_stmt* query = 0;
  long long pending = -1;
  if (argc != 2) return 2;
  if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READWRITE, 0) == SQLITE_OK &&
      sqlite3_busy_timeout(db, 5000) == SQLITE_OK &&
      sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM messages WHERE delivered = 0", -1, &query, 0) ==
          SQLITE_OK &&
      sqlite3_step(query) == SQLITE_ROW) {
    pending = sqlite3_column_int64(query, 0);
  }
  sqlite3_finalize(query);
  sqlite3_close(db);
  return pending < 0 ? 1 : 0;
}
