/* Configuration database: key/value settings kept in one text file.
 *
 * Every process loads the file at most once (db_read) and holds an
 * exclusive flock on it from the first load until db_close or its end,
 * readers too.  Calls return 1 for success and 0 for failure unless
 * stated otherwise.
 */
#ifndef KX_VST_H
#define KX_VST_H

#ifdef __cplusplus
extern "C" {
#endif

/* Capacity of the entry table. */
#define MAX_LINES 2048
/* Size of the static result buffer of vst_appget. */
#define VST_APPGET_BUF_SIZE 512
/* Longest database file name. */
#define VST_FILENAME_MAX 254
/* Longest command word or argument of the command line. */
#define VST_ARG_MAX 1023

/* Clears the whole database state of the process; call once at start.
 * Returns 0. */
int vstinit(void);

/* Number of keys that match the pattern ('*' any run, '\' escapes);
 * *out is set to a static 512-byte buffer holding the first match's value
 * (left as it was when nothing matched).  Loads the database if needed. */
int vst_appget(const char *pattern, char **out);

/* How db_open waits for the lock.  By default flock() blocks until the
 * lock is had.  A program that must be able to stop meanwhile gives a
 * function that sleeps a short while, letting its stop in, and returns
 * non-zero to give up: db_open then tries the lock without blocking
 * between such sleeps, and fails once it gives up. */
typedef int (*db_lock_wait_fn)(void);
void db_set_lock_wait(db_lock_wait_fn wait);

int db_open(void);
int db_read(void);
/* Writes the table to the database; with commit set also the backup
 * copies and the digest file.  The file is replaced whole or not at all. */
int db_write(int commit);
/* Releases the lock; the loaded table stays.  Always 1. */
int db_close(void);

const char *get_dbfilename(void);
const char *set_dbfilename(const char *name);
int createdb(const char *name);

/* Exact key lookup: index or -1. */
int find_key(const char *key);
/* Loads the database and sets key to value (replace or add). */
int db_set(const char *key, const char *value);
int match_wildcard(const char *pattern, const char *key);

/* The command-line front end: the body of the `vst` command.  Returns the
 * exit status. */
int vst_main(int argc, char **argv);

#ifdef __cplusplus
}
#endif

#endif
