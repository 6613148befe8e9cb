/* What the files of the configuration database share. */
#ifndef KX_VST_INT_H
#define KX_VST_INT_H

#include <stdio.h>
#include <string>

#include "vst.h"

/* Readers take lines of at most this many characters (newline included). */
#define VST_LINE_MAX 32767
#define VST_HEADER "VST\n"
#define VST_END "VST END\n"
/* The longest file text a commit writes: the full table of longest lines. */
#define VST_FILE_MAX \
	((sizeof(VST_HEADER) - 1) + (size_t)MAX_LINES * VST_LINE_MAX + sizeof(VST_END) - 1)
#define VST_BACKUP "/etc/vst.res"
#define VST_BACKUP_MD5 "/etc/vst.res.md5"
#define VST_DEFAULT_DB "/etc/vst"
#define VST_DIGEST_NAME_MAX 1023

struct db_line {
	char *key;
	char *value;
};

/* Store state (vst_file.cpp). */
extern FILE *db_file;
extern char db_filename[VST_FILENAME_MAX + 1];
extern int db_already_readed;
/* Set when a load stopped part way: nothing may be changed or written
 * afterwards, or the entries behind the bad line would be lost. */
extern int db_load_failed;
/* Set by create: the run replaces the whole file with its table. */
extern int db_created;
/* What the commits of this process put in place: database files, the
 * table's change count at the last of them, and the name of its file. */
extern int db_publishes;
extern unsigned long db_published_changes;
extern char db_published_name[VST_FILENAME_MAX + 1];
/* Set where the system log prints every message on standard error too
 * (the command's log): the store's reports then go to the log alone. */
extern int log_to_stderr;

/* Entry table (vst_table.cpp). */
extern struct db_line db_lines[MAX_LINES];
extern int db_lines_count;
extern int need_write;
/* Raised by every change of the table's content. */
extern unsigned long db_changes;

/* Output options (vst_cmd.cpp). */
extern int quotation;
extern int make_local;
extern int make_export;
extern int need_print_count;

/* Store helpers. */
void warn(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
char *str_escape(const char *s);
char *str_unescape(const char *s);
int parse_header(const char *line);
int parse_pair(char *line, char **key, char **value);
int db_serialize(std::string &out, const char *key, const char *value);
int db_unserialize(char *line);
void db_sort(void);
/* Loads a whole database text from the stream into the table; ended
 * tells whether the end line was read. */
int db_load(FILE *in, int *ended);
/* The file text of the whole table, sorted; 0 when a line could not be
 * read back. */
int db_text(std::string &out);
void db_store_reset(void);
/* Writes an export as the whole file name: the old file stays, whole, when
 * this fails (reported). */
int db_export_file(const char *name, const std::string &text);
/* Whether the database file holds the table as it is: a commit of this
 * process put it there and nothing has changed since. */
int db_holds_table(void);
/* Says what the database file and the backup copy hold after a run that
 * ended short of its final commit, when the command writer (import, edit,
 * export onto the database) had committed; whole: nothing of the run is
 * missing from the file. */
void db_report_written(const char *writer, int whole);
/* Removes the database files that create made in this run and no commit
 * replaced: a run that fails leaves none. */
void db_remove_made(void);

/* Entry table. */
int is_wildcarded(const char *text);
int list_getnextindex(const char *list);
int db_add(char *key, char *value, int copy);
int db_set_index(int index, char *key, char *value, int copy);
int db_del_index(int index);
void db_table_clear(void);

/* Commands (vst_cmd.cpp); non-zero for success. */
int cmd_list(const char *pattern);
int cmd_get(const char *pattern);
int cmd_sublist(const char *prefix);
int cmd_keylist(const char *pattern);
int cmd_sskeylist(const char *pattern, const char *prefix, const char *delim);
int cmd_isset(const char *key);
int cmd_set(const char *text);
int cmd_listadd(const char *text);
int cmd_listrm(const char *item);
int cmd_del(const char *pattern);
int cmd_rename(const char *oldkey, const char *newkey);
int cmd_create(const char *name);
int cmd_import(const char *name);
int cmd_export(const char *name);
int cmd_edit(const char *progpath);
void print_pair(const char *key, const char *value);
void print_count(int count);
void cmd_options_reset(void);

void show_usage(const char *name);

#endif
