/* The floor of a hook-check that finds messages: open the spool, take up to 100 waiting rows
 * under the write lock, mark them delivered, print them, nothing else. With floor_insert it uses
 * the SQLite settings kiv's spool uses. */
#include <sqlite3.h>
#include <stdio.h>

#include "floor_spool.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: floor_handover SPOOL\n");
    return 2;
  }
  sqlite3* db = floor_spool_open("floor_handover", argv[1], FLOOR_SPOOL_WRITE);
  if (db == NULL) return 1;
  sqlite3_stmt* take = NULL;
  sqlite3_stmt* mark = NULL;
  int status = 1;
  if (sqlite3_prepare_v2(db,
                         "SELECT id, from_id, body FROM messages WHERE delivered = 0 "
                         "ORDER BY id LIMIT 100",
                         -1, &take, NULL) == SQLITE_OK &&
      sqlite3_prepare_v2(db, "UPDATE messages SET delivered = 1 WHERE id = ?1", -1, &mark, NULL) ==
          SQLITE_OK) {
    int rc;
    status = 0;
    while ((rc = sqlite3_step(take)) == SQLITE_ROW) {
      printf("<message id=\"%lld\" from=\"%s\">%s</message>\n",
             (long long)sqlite3_column_int64(take, 0), (const char*)sqlite3_column_text(take, 1),
             (const char*)sqlite3_column_text(take, 2));
      if (sqlite3_bind_int64(mark, 1, sqlite3_column_int64(take, 0)) != SQLITE_OK ||
          sqlite3_step(mark) != SQLITE_DONE || sqlite3_reset(mark) != SQLITE_OK) {
        status = 1;
        break;
      }
    }
    if (rc != SQLITE_DONE) status = 1;
    sqlite3_finalize(take);
    take = NULL;
    if (status == 0 && sqlite3_exec(db, "COMMIT", NULL, NULL, NULL) != SQLITE_OK) status = 1;
  }
  if (status != 0) fprintf(stderr, "floor_handover: %s\n", sqlite3_errmsg(db));
  sqlite3_finalize(take);
  sqlite3_finalize(mark);
  sqlite3_close(db);
  return status;
}
