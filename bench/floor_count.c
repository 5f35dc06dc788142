/* The floor of a hook-check: open the agent's spool and count its pending rows, nothing else. */
#include <sqlite3.h>
#include <stdio.h>

#include "floor_spool.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: floor_count SPOOL\n");
    return 2;
  }
  sqlite3* db = floor_spool_open("floor_count", argv[1], FLOOR_SPOOL_READ);
  if (db == NULL) return 1;
  sqlite3_stmt* stmt = NULL;
  int status = 1;
  if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM messages WHERE delivered = 0", -1, &stmt,
                         NULL) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW) {
    printf("%lld\n", (long long)sqlite3_column_int64(stmt, 0));
    status = 0;
  } else {
    fprintf(stderr, "floor_count: %s\n", sqlite3_errmsg(db));
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return status;
}
