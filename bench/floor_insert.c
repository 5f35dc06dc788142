/* The floor of a deliver: open the spool, queue one row from standard input under the write
 * lock, nothing else, with the SQLite settings kiv's spool uses. */
#include <sqlite3.h>
#include <stdio.h>
#include <time.h>

#include "floor_spool.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: floor_insert SPOOL FROM < BODY\n");
    return 2;
  }
  char body[64 * 1024];
  const size_t length = fread(body, 1, sizeof body, stdin);
  sqlite3* db = floor_spool_open("floor_insert", argv[1], FLOOR_SPOOL_WRITE);
  if (db == NULL) return 1;
  sqlite3_stmt* stmt = NULL;
  int status = 1;
  if (sqlite3_prepare_v2(db,
                         "INSERT INTO messages (from_id, body, created_at, ttl_seconds) "
                         "VALUES (?1, ?2, ?3, 0)",
                         -1, &stmt, NULL) == SQLITE_OK &&
      sqlite3_bind_text(stmt, 1, argv[2], -1, SQLITE_STATIC) == SQLITE_OK &&
      sqlite3_bind_text(stmt, 2, body, (int)length, SQLITE_STATIC) == SQLITE_OK &&
      sqlite3_bind_int64(stmt, 3, (sqlite3_int64)time(NULL)) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_DONE &&
      sqlite3_exec(db, "COMMIT", NULL, NULL, NULL) == SQLITE_OK) {
    printf("%lld\n", (long long)sqlite3_last_insert_rowid(db));
    status = 0;
  } else {
    fprintf(stderr, "floor_insert: %s\n", sqlite3_errmsg(db));
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return status;
}
