/* The operations behind the command words of the database command. */
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "sysroot.h"
#include "vst_int.h"

int quotation;
int make_local;
int make_export;
int need_print_count;

void cmd_options_reset(void)
{
	quotation = 0;
	make_local = 0;
	make_export = 0;
	need_print_count = 0;
}

/* Values may come from web forms: inside the quotes nothing may end the
 * quoting of a script that evaluates the output. */
static void put_value(const char *v)
{
	if (quotation == 0) {
		fputs(v, stdout);
		return;
	}
	if (quotation == 1) {
		putchar('"');
		for (const char *p = v; *p; p++) {
			if (*p == '"' || *p == '$' || *p == '`' || *p == '\\')
				putchar('\\');
			putchar(*p);
		}
		putchar('"');
		return;
	}
	putchar('\'');
	for (const char *p = v; *p; p++) {
		if (*p == '\'')
			fputs("'\\''", stdout);
		else
			putchar(*p);
	}
	putchar('\'');
}

/* A key that the shell takes as one plain word. */
static int is_plain_key(const char *k)
{
	for (; *k; k++)
		if (!isalnum((unsigned char)*k) && !strchr("_.-/:@%+,", *k))
			return 0;
	return 1;
}

void print_pair(const char *key, const char *value)
{
	if (key) {
		if (make_local)
			fputs("local ", stdout);
		else if (make_export)
			fputs("export ", stdout);
		/* Keys come from web forms too: quoted output quotes any key
		 * that is more than a plain word, as it quotes values. */
		if (quotation && !is_plain_key(key))
			put_value(key);
		else
			fputs(key, stdout);
		putchar('=');
	}
	put_value(value);
	putchar('\n');
}

void print_count(int count)
{
	if (!need_print_count)
		return;
	print_pair("vst_lines_count", std::to_string(count).c_str());
}

/* Listings show what a load that stopped part way has read, but the
 * command fails all the same: what it printed may not be all there is.  A
 * database that cannot be opened shows nothing. */
static int load_for_read(void)
{
	return db_read() || db_load_failed;
}

static int read_whole(void)
{
	return !db_load_failed;
}

static int is_stdio_name(const char *name)
{
	return !name || !name[0] || strcmp(name, "-") == 0;
}

/* Every entry whose key matches, as a pair line or as its key alone, then
 * the count line. */
static void print_matching(const char *pattern, int key_only)
{
	int count = 0;
	for (int i = 0; i < db_lines_count; i++) {
		if (!match_wildcard(pattern, db_lines[i].key))
			continue;
		if (key_only)
			print_pair(NULL, db_lines[i].key);
		else
			print_pair(db_lines[i].key, db_lines[i].value);
		count++;
	}
	print_count(count);
}

int cmd_list(const char *pattern)
{
	if (!load_for_read())
		return 0;
	if (!pattern || !pattern[0])
		pattern = "*";
	print_matching(pattern, 0);
	return read_whole();
}

int cmd_get(const char *pattern)
{
	if (!load_for_read())
		return 0;
	for (int i = 0; i < db_lines_count; i++)
		if (match_wildcard(pattern, db_lines[i].key))
			print_pair(NULL, db_lines[i].value);
	return read_whole();
}

int cmd_keylist(const char *pattern)
{
	if (!load_for_read())
		return 0;
	print_matching(pattern, 1);
	return read_whole();
}

int cmd_sublist(const char *prefix)
{
	if (!load_for_read())
		return 0;
	size_t len = strlen(prefix);
	int count = 0;
	if (len > 0) {
		for (int i = 0; i < db_lines_count; i++) {
			if (strncmp(db_lines[i].key, prefix, len) == 0) {
				print_pair(db_lines[i].key + len, db_lines[i].value);
				count++;
			}
		}
	}
	print_count(count);
	return read_whole();
}

int cmd_sskeylist(const char *pattern, const char *prefix, const char *delim)
{
	if (!load_for_read())
		return 0;
	size_t len = strlen(prefix);
	if (len == 0)
		return read_whole();
	std::string text;
	for (int i = 0; i < db_lines_count; i++) {
		const char *key = db_lines[i].key;
		text = key;
		text += '=';
		text += db_lines[i].value;
		if (!match_wildcard(pattern, text.c_str()) || strncmp(key, prefix, len) != 0)
			continue;
		std::string rest(key + len);
		size_t cut = rest.find(delim);
		if (cut != std::string::npos)
			rest.resize(cut);
		print_pair(NULL, rest.c_str());
	}
	return read_whole();
}

int cmd_isset(const char *key)
{
	if (!load_for_read())
		return 0;
	return find_key(key) >= 0 && read_whole();
}

/* The variable that the value marker %ENV names: the key without a
 * leading FORM_ (a web form's field). */
static const char *env_name(const char *key)
{
	return strncmp(key, "FORM_", 5) == 0 ? key + 5 : key;
}

static const char *env_value(const char *name)
{
	const char *env = getenv(name);
	return env ? env : "";
}

int cmd_set(const char *text)
{
	std::string buf(text);
	char *key;
	char *value;
	if (!parse_pair(&buf[0], &key, &value))
		return 0;
	if (strcmp(value, "%ENV") == 0) {
		key = const_cast<char *>(env_name(key));
		if (!key[0]) {
			syslog(LOG_ERR, "Error: can't parse: %s", text);
			return 0;
		}
		return db_set(key, env_value(key));
	}
	if (is_wildcarded(key)) {
		/* Not on a half-loaded table, nor without the database. */
		if (!db_read())
			return 0;
		for (int i = 0; i < db_lines_count; i++) {
			if (!match_wildcard(key, db_lines[i].key))
				continue;
			if (!db_set_index(i, NULL, value, 1))
				return 0;
			need_write++;
		}
		return 1;
	}
	return db_set(key, value);
}

int cmd_listadd(const char *text)
{
	std::string buf(text);
	char *list;
	char *value;
	if (!parse_pair(&buf[0], &list, &value))
		return 0;
	size_t len = strlen(list);
	if (list[len - 1] != '_') {
		syslog(LOG_ERR, "Error: key should ends with '_'\n");
		return 0;
	}
	if (!db_read())
		return 0;
	int n = list_getnextindex(list);
	if (n < 0) {
		warn("Warning: db_add(): MAX_LINES %d reached\n", MAX_LINES);
		return 0;
	}
	std::string key(list);
	key += std::to_string(n);
	if (key.size() > VST_ARG_MAX) {
		syslog(LOG_ERR, "Error: key longer than %d characters: %s\n", VST_ARG_MAX,
		       key.c_str());
		return 0;
	}
	std::string val(value);
	if (strcmp(value, "%ENV") == 0)
		val = env_value(env_name(list));
	need_write++;
	return db_add(&key[0], &val[0], 1);
}

int cmd_listrm(const char *item)
{
	if (!db_read())
		return 0;
	const char *us = strrchr(item, '_');
	if (!us)
		return 0;
	std::string list(item, (size_t)(us - item) + 1);
	std::vector<std::pair<std::string, std::string>> kept;
	int visited = 0;
	std::string key;
	for (int n = 0;; n++) {
		key = list + std::to_string(n);
		int i = find_key(key.c_str());
		if (i < 0)
			break;
		visited++;
		if (strcmp(key.c_str(), item) != 0)
			kept.emplace_back(list + std::to_string(kept.size()), db_lines[i].value);
		db_del_index(i);
	}
	if (!visited)
		return 1;
	for (const auto &e : kept)
		if (!db_set(e.first.c_str(), e.second.c_str()))
			return 0;
	return 1;
}

int cmd_del(const char *pattern)
{
	if (!db_read())
		return 0;
	int i = 0;
	while (i < db_lines_count) {
		if (match_wildcard(pattern, db_lines[i].key)) {
			db_del_index(i);
			need_write++;
		} else {
			i++;
		}
	}
	return 1;
}

int cmd_rename(const char *oldkey, const char *newkey)
{
	if (!db_read())
		return 0;
	/* Without a new key nothing changes. */
	if (!newkey)
		return 1;
	if (!newkey[0]) {
		syslog(LOG_ERR, "Error: empty key\n");
		return 0;
	}
	int j = find_key(newkey);
	if (j >= 0)
		db_del_index(j);
	int i = find_key(oldkey);
	if (i < 0)
		return 0;
	if (!db_set_index(i, const_cast<char *>(newkey), NULL, 1))
		return 0;
	need_write++;
	return need_write;
}

int cmd_create(const char *name)
{
	return createdb(name);
}

static int names_database(const char *name)
{
	struct stat a;
	struct stat b;
	if (stat(name, &a) != 0 || stat(get_dbfilename(), &b) != 0)
		return 0;
	return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

/* Standard output or standard error where the name shows its file
 * (/dev/stdout, or the file itself): the text goes after what the run
 * printed there, and opening the name again would empty the file. */
static FILE *standard_stream(const char *name)
{
	struct stat st;
	if (stat(name, &st) != 0)
		return NULL;
	FILE *streams[] = {stdout, stderr};
	for (FILE *f : streams) {
		struct stat o;
		if (fstat(fileno(f), &o) == 0 && o.st_dev == st.st_dev && o.st_ino == st.st_ino)
			return f;
	}
	return NULL;
}

/* Written through a stream as it is: what is no regular file (a terminal,
 * a FIFO). */
static int is_stream(const char *name)
{
	struct stat st;
	return stat(name, &st) == 0 && !S_ISREG(st.st_mode);
}

/* Room for the whole text taken first where the stream goes to a file, so
 * that a full disk leaves the file as it was.  Earlier output goes out
 * first: it comes before the text. */
static int reserve(FILE *out, size_t len)
{
	if (fflush(stdout) != 0 || fflush(out) != 0)
		return 0;
#ifdef FALLOC_FL_KEEP_SIZE
	int fd = fileno(out);
	struct stat st;
	int flags = fcntl(fd, F_GETFL);
	if (len == 0 || flags < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
		return 1;
	off_t at = (flags & O_APPEND) ? st.st_size : lseek(fd, 0, SEEK_CUR);
	if (at >= 0 && fallocate(fd, FALLOC_FL_KEEP_SIZE, at, (off_t)len) != 0)
		/* Where files cannot be given room ahead, written as it comes. */
		return errno != ENOSPC && errno != EDQUOT;
#else
	(void)len;
#endif
	return 1;
}

int cmd_export(const char *name)
{
	/* Loaded before the output is opened: the output may be the database
	 * file itself.  A part of the database is no backup of it. */
	if (!db_read())
		return 0;
	FILE *out = stdout;
	if (!is_stdio_name(name)) {
		/* Onto the database itself: a commit, with backup and digest
		 * (and refused after a failed load), never emptied first. */
		if (names_database(name))
			return db_write(1);
		out = standard_stream(name);
		/* A file is replaced whole or not at all: a failed export leaves
		 * the old one. */
		if (!out && !is_stream(name)) {
			std::string text;
			return db_text(text) && db_export_file(name, text);
		}
		/* Write only: a FIFO opened to read as well would take the text
		 * itself, with no reader. */
		if (!out && !(out = fopen(name, "w"))) {
			perror("fopen");
			return 0;
		}
	}
	std::string text;
	int ok = db_text(text);
	/* A text that cannot be had leaves the output as it was. */
	if (!ok) {
		if (out != stdout && out != stderr)
			fclose(out);
		return 0;
	}
	ok = reserve(out, text.size()) && fwrite(text.data(), 1, text.size(), out) == text.size();
	if (fflush(out) != 0)
		ok = 0;
	if (!ok)
		perror("export");
	if (out != stdout && out != stderr && fclose(out) != 0) {
		perror("fclose");
		ok = 0;
	}
	return ok;
}

/* Read and write, so that the file must be writable; a FIFO only read, or
 * holding its writing end ourselves its input would never end. */
static FILE *open_input(const char *name)
{
	struct stat st;
	if (stat(name, &st) == 0 && S_ISFIFO(st.st_mode)) {
		if (access(name, W_OK) != 0)
			return NULL;
		return fopen(name, "r");
	}
	return fopen(name, "r+");
}

int cmd_import(const char *name)
{
	FILE *in = stdin;
	if (!is_stdio_name(name)) {
		in = open_input(name);
		if (!in) {
			perror("fopen");
			return 0;
		}
	}
	db_close();
	db_table_clear();
	db_already_readed = 0;
	db_load_failed = 0;
	db_created = 0;
	int ended;
	int ok = db_load(in, &ended);
	if (in != stdin)
		fclose(in);
	if (!ok)
		return 0;
	/* A cut export would replace the whole database with its first part. */
	if (!ended) {
		syslog(LOG_ERR, "Error: input ends before \"VST END\", not imported\n");
		return 0;
	}
	if (!db_open() || !db_write(1))
		return 0;
	need_write++;
	return 1;
}

static std::string shell_quote(const char *s)
{
	std::string q("'");
	for (const char *p = s; *p; p++) {
		if (*p == '\'')
			q += "'\\''";
		else
			q += *p;
	}
	q += '\'';
	return q;
}

static int run_shell(const std::string &cmd)
{
	/* What earlier commands printed comes before what the child prints. */
	fflush(stdout);
	int st = system(cmd.c_str());
	return st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

/* Starts the text for the editor: another run of this program exports
 * the file, except after create or for an empty file, where the file
 * does not show what this run holds. */
static int edit_export(const char *progpath, int fd, const std::string &tmpname, int own)
{
	if (!own) {
		close(fd);
		std::string cmd = shell_quote(progpath) + " -f " + shell_quote(get_dbfilename()) +
				  " export > " + shell_quote(tmpname.c_str());
		return run_shell(cmd);
	}
	std::string text;
	FILE *f = fdopen(fd, "w");
	int ok = f && db_text(text) && fwrite(text.data(), 1, text.size(), f) == text.size();
	if (f ? fclose(f) != 0 : close(fd) != 0)
		ok = 0;
	return ok;
}

static int same_version(const struct stat *a, const struct stat *b)
{
	return a->st_dev == b->st_dev && a->st_ino == b->st_ino && a->st_size == b->st_size &&
	       a->st_mtim.tv_sec == b->st_mtim.tv_sec && a->st_mtim.tv_nsec == b->st_mtim.tv_nsec;
}

/* The database again for the rest of the run after the editing was given
 * up.  Another process may have committed while the lock was free: its
 * change is loaded, unless this run has changes of its own, which the
 * commit would write over it. */
static int edit_resume(const struct stat *before)
{
	struct stat now;
	if (!db_open())
		return 0;
	if (fstat(fileno(db_file), &now) == 0 && same_version(before, &now))
		return 1;
	if (need_write) {
		syslog(LOG_ERR, "Error: database changed while editing, nothing committed\n");
		return 0;
	}
	db_table_clear();
	db_already_readed = 0;
	db_load_failed = 0;
	return db_read();
}

int cmd_edit(const char *progpath)
{
	/* The import at the end needs the database; without it the editing
	 * would be lost. */
	if (!db_open())
		return 0;
	struct stat st;
	if (fstat(fileno(db_file), &st) != 0) {
		perror("fstat");
		return 0;
	}
	/* The child's export would show only the entries before a bad line,
	 * and importing the edited text would drop the rest. */
	int own = db_created || st.st_size == 0;
	if (!own) {
		db_read();
		if (db_load_failed) {
			syslog(LOG_ERR, "Error: database was not loaded completely, not edited\n");
			return 0;
		}
	}
	const char *tmpdir = getenv("TMPDIR");
	std::string tmpname = (tmpdir && tmpdir[0]) ? std::string(tmpdir) : sysroot_str("/tmp");
	tmpname += "/vst.XXXXXX";
	int fd = mkstemp(&tmpname[0]);
	if (fd < 0) {
		perror("mkstemp");
		return 0;
	}

	/* The child run needs the lock. */
	db_close();

	if (!edit_export(progpath, fd, tmpname, own)) {
		fprintf(stderr, "vst: export failed, temporary file kept: %s\n", tmpname.c_str());
		return 0;
	}
	const char *editor = getenv("EDITOR");
	std::string cmd = std::string(editor ? editor : "vi") + " " + shell_quote(tmpname.c_str());
	if (!run_shell(cmd)) {
		fprintf(stderr, "vst: editing given up, temporary file kept: %s\n",
			tmpname.c_str());
		return edit_resume(&st);
	}
	int r = cmd_import(tmpname.c_str());
	if (r)
		unlink(tmpname.c_str());
	else
		fprintf(stderr, "vst: import failed, temporary file kept: %s\n", tmpname.c_str());
	return r;
}
