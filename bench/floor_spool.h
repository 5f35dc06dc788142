/* The floors open the spool as kiv's spool does, so a floor pays for the same SQLite settings:
 * kiv's wait for a lock, and for a writer overwritten free space and the write lock taken up front.
 */
#ifndef KIV_BENCH_FLOOR_SPOOL_H
#define KIV_BENCH_FLOOR_SPOOL_H

#include <sqlite3.h>
#include <stdio.h>
#include <time.h>

static struct timespec floor_spool_first_try;

enum floor_spool_use { FLOOR_SPOOL_READ, FLOOR_SPOOL_WRITE };

/* kiv's wait for a lock (store/busy_wait): tries again after 0.1 ms, doubling to 2 ms, for 5 s. */
static int floor_spool_on_busy(void* start, int tries) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  struct timespec* first = (struct timespec*)start;
  if (tries == 0) *first = now;
  const double waited =
      (double)(now.tv_sec - first->tv_sec) + (double)(now.tv_nsec - first->tv_nsec) / 1e9;
  if (waited >= 5.0) return 0;
  const int shift = tries < 5 ? tries : 5;
  long pause_us = 100L << shift;
  if (pause_us > 2000) pause_us = 2000;
  struct timespec pause = {0, pause_us * 1000};
  nanosleep(&pause, NULL);
  return 1;
}

/* NULL after telling standard error why, under the floor's name. A writer comes back inside
 * BEGIN IMMEDIATE; the caller commits. */
static sqlite3* floor_spool_open(const char* name, const char* path, enum floor_spool_use use) {
  const int writing = use == FLOOR_SPOOL_WRITE;
  sqlite3* db = NULL;
  if (sqlite3_open_v2(path, &db, writing ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY, NULL) ==
          SQLITE_OK &&
      sqlite3_busy_handler(db, floor_spool_on_busy, &floor_spool_first_try) == SQLITE_OK &&
      (!writing || (sqlite3_exec(db, "PRAGMA secure_delete = ON", NULL, NULL, NULL) == SQLITE_OK &&
                    sqlite3_exec(db, "BEGIN IMMEDIATE", NULL, NULL, NULL) == SQLITE_OK))) {
    return db;
  }
  fprintf(stderr, "%s: %s\n", name, db != NULL ? sqlite3_errmsg(db) : "out of memory");
  sqlite3_close(db);
  return NULL;
}

#endif
