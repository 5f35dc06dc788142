/* The floors open the spool as kiv's spool does, so a floor pays for the same SQLite settings:
 * one busy timeout, and for a writer overwritten free space and the write lock taken up front. */
#ifndef KIV_BENCH_FLOOR_SPOOL_H
#define KIV_BENCH_FLOOR_SPOOL_H

#include <sqlite3.h>
#include <stdio.h>

enum floor_spool_use { FLOOR_SPOOL_READ, FLOOR_SPOOL_WRITE };

/* NULL after telling standard error why, under the floor's name. A writer comes back inside
 * BEGIN IMMEDIATE; the caller commits. */
static sqlite3* floor_spool_open(const char* name, const char* path, enum floor_spool_use use) {
  const int writing = use == FLOOR_SPOOL_WRITE;
  sqlite3* db = NULL;
  if (sqlite3_open_v2(path, &db, writing ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY, NULL) ==
          SQLITE_OK &&
      sqlite3_busy_timeout(db, 5000) == SQLITE_OK &&
      (!writing || (sqlite3_exec(db, "PRAGMA secure_delete = ON", NULL, NULL, NULL) == SQLITE_OK &&
                    sqlite3_exec(db, "BEGIN IMMEDIATE", NULL, NULL, NULL) == SQLITE_OK))) {
    return db;
  }
  fprintf(stderr, "%s: %s\n", name, db != NULL ? sqlite3_errmsg(db) : "out of memory");
  sqlite3_close(db);
  return NULL;
}

#endif
