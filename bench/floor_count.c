/* The floor of a hook-check: open the agent's spool and count its pending rows, nothing else. */
#include <sqlite3.h>
#include <stdio.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: floor_count SPOOL\n");
    return 2;
  }
  sqlite3* db = NULL;
  if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READONLY, NULL) != SQLITE_OK) {
    fprintf(stderr, "floor_count: %s\n", sqlite3_errmsg(db));
    /* SQLite usually hands back a handle even when opening fails, so it still has to be closed,
       and only after its error message has been read. */
    sqlite3_close(db);
    return 1;
  }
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
  /* Finalizing comes before closing, since sqlite3_close refuses while a statement is open; a NULL
     statement from a failed prepare is accepted. */
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return status;
}
