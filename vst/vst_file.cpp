/* The database file: choice of file, text format, locking, commit with
 * backup and digest. */
#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <md5.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "sysroot.h"
#include "vst_int.h"

FILE *db_file;
char db_filename[VST_FILENAME_MAX + 1];
int db_already_readed;
int db_load_failed;
int db_created;
int log_to_stderr;
int db_publishes;
unsigned long db_published_changes;
/* Fixed, so that noting them after a rename cannot fail. */
char db_published_name[VST_FILENAME_MAX + 1];
/* What the backup copy holds since the last database was put in place:
 * empty for the database as it was before, else the name of the database
 * that a commit which then failed copied into it. */
static char db_backup_source[VST_FILENAME_MAX + 1];

struct made_file {
	std::string name;
	dev_t dev;
	ino_t ino;
};
static std::vector<struct made_file> db_made;
/* A name too long for db_filename was given: every open fails rather
 * than falling back to another file. */
static int db_filename_bad;

void db_store_reset(void)
{
	db_filename[0] = '\0';
	db_filename_bad = 0;
	db_created = 0;
	log_to_stderr = 0;
	db_publishes = 0;
	db_published_changes = 0;
	db_published_name[0] = '\0';
	db_backup_source[0] = '\0';
	db_made.clear();
}

/* This process put the database file's text in place. */
static int db_holds_file(void)
{
	return db_publishes > 0 && strcmp(db_published_name, get_dbfilename()) == 0;
}

/* Standard error and the system log at the level; once only where the
 * log prints on standard error itself. */
static void vreport(int level, const char *fmt, va_list ap)
{
	if (!log_to_stderr) {
		va_list copy;
		va_copy(copy, ap);
		vfprintf(stderr, fmt, copy);
		va_end(copy);
	}
	vsyslog(level, fmt, ap);
}

void warn(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	vreport(LOG_WARNING, fmt, ap);
	va_end(ap);
}

static void db_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static void db_error(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	vreport(LOG_ERR, fmt, ap);
	va_end(ap);
}

static void store_name(const char *name)
{
	size_t len = strlen(name);
	if (len > VST_FILENAME_MAX) {
		syslog(LOG_ERR, "Error: database file name longer than %d characters\n",
		       VST_FILENAME_MAX);
		db_filename[0] = '\0';
		db_filename_bad = 1;
		return;
	}
	memcpy(db_filename, name, len + 1);
	db_filename_bad = 0;
}

const char *get_dbfilename(void)
{
	if (db_filename[0] || db_filename_bad)
		return db_filename;
	const char *env = getenv("VST");
	const char *home = getenv("HOME");
	if (env) {
		store_name(env);
	} else if (getuid() != 0 && home) {
		std::string name(home);
		name += "/.vst";
		store_name(name.c_str());
	} else {
		store_name(sysroot_str(VST_DEFAULT_DB).c_str());
	}
	return db_filename;
}

const char *set_dbfilename(const char *name)
{
	store_name(name ? name : "");
	return db_filename;
}

/* ---- escaping ---- */

char *str_escape(const char *s)
{
	size_t len = strlen(s);
	char *out = (char *)malloc(len * 4 + 1);
	if (!out)
		return NULL;
	char *o = out;
	for (const unsigned char *p = (const unsigned char *)s; *p; p++) {
		unsigned char c = *p;
		const char *named = NULL;
		switch (c) {
		case 0x07:
			named = "\\a";
			break;
		case 0x08:
			named = "\\b";
			break;
		case 0x09:
			named = "\\t";
			break;
		case 0x0a:
			named = "\\n";
			break;
		case 0x0b:
			named = "\\v";
			break;
		case 0x0c:
			named = "\\f";
			break;
		case 0x0d:
			named = "\\r";
			break;
		default:
			break;
		}
		if (named) {
			*o++ = named[0];
			*o++ = named[1];
		} else if (c == '"' || c == '\'' || c == '\\') {
			*o++ = '\\';
			*o++ = (char)c;
		} else if (c >= 0x21 && c <= 0x7e && c != '#' && c != '=') {
			*o++ = (char)c;
		} else {
			*o++ = '\\';
			*o++ = (char)('0' + (c >> 6));
			*o++ = (char)('0' + ((c >> 3) & 7));
			*o++ = (char)('0' + (c & 7));
		}
	}
	*o = '\0';
	return out;
}

char *str_unescape(const char *s)
{
	char *out = (char *)malloc(strlen(s) + 1);
	if (!out)
		return NULL;
	char *o = out;
	const char *p = s;
	while (*p) {
		if (*p != '\\') {
			*o++ = *p++;
			continue;
		}
		p++;
		if (*p == '\0')
			break;
		if (*p >= '0' && *p <= '7') {
			unsigned v = 0;
			for (int n = 0; n < 3 && *p >= '0' && *p <= '7'; n++, p++)
				v = v * 8 + (unsigned)(*p - '0');
			*o++ = (char)(v & 0xff);
			continue;
		}
		switch (*p) {
		case 'a':
			*o++ = 0x07;
			break;
		case 'b':
			*o++ = 0x08;
			break;
		case 'f':
			*o++ = 0x0c;
			break;
		case 'n':
			*o++ = 0x0a;
			break;
		case 'r':
			*o++ = 0x0d;
			break;
		case 't':
			*o++ = 0x09;
			break;
		case 'v':
			*o++ = 0x0b;
			break;
		default:
			*o++ = *p;
			break;
		}
		p++;
	}
	*o = '\0';
	return out;
}

/* ---- reading ---- */

/* The whole first line: what else it held would be taken for nothing or,
 * read on, for an entry. */
int parse_header(const char *line)
{
	return strcmp(line, VST_HEADER) == 0;
}

int parse_pair(char *line, char **key, char **value)
{
	size_t len = strlen(line);
	if (len > 0 && line[len - 1] == '\n')
		line[--len] = '\0';
	/* An escaped '=' belongs to the key. */
	char *eq = line;
	while (*eq && *eq != '=') {
		if (*eq == '\\' && eq[1])
			eq++;
		eq++;
	}
	if (!*eq || eq == line) {
		syslog(LOG_ERR, "Error: can't parse: %s", line);
		return 0;
	}
	*eq = '\0';
	*key = line;
	*value = eq + 1;
	return 1;
}

int db_unserialize(char *line)
{
	char *key;
	char *value;
	if (!parse_pair(line, &key, &value))
		return 0;
	char *k = str_unescape(key);
	char *v = str_unescape(value);
	if (!k || !v) {
		perror("malloc");
		free(k);
		free(v);
		return 0;
	}
	if (!db_add(k, v, 0)) {
		free(k);
		free(v);
		return 0;
	}
	return 1;
}

static int load_fail(void)
{
	db_load_failed = 1;
	return 0;
}

/* A line buffer of read_line: room for max characters, their NUL and two
 * bytes more, all newlines but for what the last line took. */
struct line_buf {
	char *text;
	size_t max;
	size_t dirty; /* bytes from the start to fill again */
};

/* One line of at most max characters, newline included, as fgets reads
 * it, with its length, so that a NUL byte in it shows: the buffer holds
 * newlines where fgets did not write, so the first newline is either the
 * line's own, followed by the NUL that fgets puts after the text, or the
 * first one after that NUL.  0 at the end of the input or on a read
 * error. */
static size_t read_line(FILE *in, struct line_buf *b)
{
	memset(b->text, '\n', b->dirty);
	if (!fgets(b->text, (int)b->max + 1, in)) {
		b->text[0] = '\0';
		return 0;
	}
	const char *nl = (const char *)memchr(b->text, '\n', b->max + 2);
	size_t n = (size_t)(nl - b->text) + (nl[1] == '\0' ? 1 : -1);
	b->dirty = n + 1;
	return n;
}

/* Text ends at a NUL: the rest of such a line would be lost, or taken for
 * a line of its own past the length check. */
static void nul_report(int number)
{
	syslog(LOG_ERR, "Error: can't parse: NUL byte in line %d\n", number);
}

static int nul_in_line(const char *line, size_t len, int number)
{
	if (strlen(line) == len)
		return 0;
	nul_report(number);
	return 1;
}

/* The first line, read as every line is, up to the line limit: a line
 * that runs on past it (an endless input) is refused there, unread. */
static int read_header(FILE *in, struct line_buf *b)
{
	size_t len = read_line(in, b);
	if (ferror(in)) {
		perror("fgets");
		return 0;
	}
	if (nul_in_line(b->text, len, 1))
		return 0;
	if (len == 0 || !parse_header(b->text)) {
		syslog(LOG_ERR, "bad file format\n");
		return 0;
	}
	return 1;
}

int db_load(FILE *in, int *ended)
{
	*ended = 0;

	char *line = (char *)calloc(VST_LINE_MAX + 3, 1);
	if (!line) {
		perror("calloc");
		return load_fail();
	}
	struct line_buf lb = {line, VST_LINE_MAX, VST_LINE_MAX + 3};
	if (!read_header(in, &lb)) {
		free(line);
		return load_fail();
	}
	int ok = 1;
	int number = 1;
	size_t len;
	while ((len = read_line(in, &lb)) > 0) {
		if (nul_in_line(line, len, ++number)) {
			ok = 0;
			break;
		}
		if (strcmp(line, VST_END) == 0) {
			*ended = 1;
			break;
		}
		/* A full buffer without newline is a cut line unless the file
		 * ends right there; the rest would be taken for lines of their
		 * own. */
		if (len == VST_LINE_MAX && line[len - 1] != '\n' && getc(in) != EOF) {
			syslog(LOG_ERR, "Error: can't parse: line longer than %d characters\n",
			       VST_LINE_MAX);
			ok = 0;
			break;
		}
		if (!db_unserialize(line)) {
			ok = 0;
			break;
		}
	}
	if (ok && ferror(in)) {
		perror("fgets");
		ok = 0;
	}
	free(line);
	if (!ok)
		return load_fail();
	db_already_readed = 1;
	return 1;
}

int db_read(void)
{
	if (db_already_readed)
		return 1;
	if (db_load_failed)
		return 0;
	if (!db_open())
		return 0;
	int ended;
	return db_load(db_file, &ended);
}

/* ---- locking ---- */

static void digest_repair(void);

static int same_file(int fd, const char *path)
{
	struct stat a;
	struct stat b;
	if (fstat(fd, &a) != 0 || stat(path, &b) != 0)
		return 0;
	return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

static db_lock_wait_fn lock_wait;

void db_set_lock_wait(db_lock_wait_fn wait)
{
	lock_wait = wait;
}

/* The database's lock: 0, or -1 with errno (EINTR: the wait was given
 * up). */
static int lock_db(int fd)
{
	if (!lock_wait)
		return flock(fd, LOCK_EX);
	for (;;) {
		if (flock(fd, LOCK_EX | LOCK_NB) == 0)
			return 0;
		if (errno != EWOULDBLOCK && errno != EINTR)
			return -1;
		if (lock_wait()) {
			errno = EINTR;
			return -1;
		}
	}
}

static int lock_fd(int fd, int op)
{
	int rc;
	do {
		rc = flock(fd, op);
	} while (rc < 0 && errno == EINTR);
	return rc;
}

static void not_regular(const char *name)
{
	syslog(LOG_ERR, "Error: %s is not a regular file\n", name);
}

/* Read-only: writing goes through a new file, and a reader without write
 * access must still see the database.  Only a regular file: a FIFO would
 * hang the open and every read, and a commit would put a file in place of
 * a device node.  Not blocking, so that nothing hangs before the check. */
static FILE *open_regular(const char *name)
{
	struct stat st;
	if (stat(name, &st) == 0 && !S_ISREG(st.st_mode)) {
		not_regular(name);
		return NULL;
	}
	int fd = open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY);
	if (fd < 0) {
		int e = errno;
		db_error("fopen '%s' %s\n", name, strerror(e));
		return NULL;
	}
	FILE *f = NULL;
	if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
		not_regular(name);
	else if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0 ||
		 !(f = fdopen(fd, "r")))
		db_error("fopen '%s' %s\n", name, strerror(errno));
	if (!f)
		close(fd);
	return f;
}

int db_open(void)
{
	if (db_file)
		return 1;
	const char *name = get_dbfilename();
	if (db_filename_bad)
		return 0;
	for (;;) {
		FILE *f = open_regular(name);
		if (!f)
			return 0;
		/* The wait has no time limit, but a signal whose handler does
		 * not restart calls, or a lock wait that gives up (a daemon
		 * asked to stop), ends it. */
		if (lock_db(fileno(f)) < 0) {
			int e = errno;
			if (!lock_wait || e != EINTR) {
				perror("flock");
				syslog(LOG_ERR, "flock() fail, error code %d", e);
			}
			fclose(f);
			return 0;
		}
		/* A commit of another process may have put a new file in place
		 * while we waited: the lock must be on the file the name shows. */
		if (same_file(fileno(f), name)) {
			db_file = f;
			digest_repair();
			return 1;
		}
		fclose(f);
	}
}

int db_close(void)
{
	if (db_file) {
		lock_fd(fileno(db_file), LOCK_UN);
		fclose(db_file);
		db_file = NULL;
	}
	return 1;
}

/* ---- writing ---- */

static int sort_func(const void *a, const void *b)
{
	const struct db_line *x = (const struct db_line *)a;
	const struct db_line *y = (const struct db_line *)b;
	return strcmp(x->key, y->key);
}

void db_sort(void)
{
	if (db_lines_count > 1)
		qsort(db_lines, (size_t)db_lines_count, sizeof(db_lines[0]), sort_func);
}

int db_serialize(std::string &out, const char *key, const char *value)
{
	char *k = str_escape(key);
	char *v = str_escape(value);
	int len = -1;
	if (k && v) {
		size_t before = out.size();
		out += k;
		out += '=';
		out += v;
		out += '\n';
		len = (int)(out.size() - before);
	}
	free(k);
	free(v);
	return len;
}

/* Of a commit that fails: the file may hold what an earlier commit of
 * this process wrote, which the command then reports. */
static const char *not_written(void)
{
	return db_holds_file() ? "" : ", database not written";
}

int db_text(std::string &out)
{
	db_sort();
	out = VST_HEADER;
	for (int i = 0; i < db_lines_count; i++) {
		const char *key = db_lines[i].key;
		if (!key[0]) {
			syslog(LOG_ERR, "Error: empty key%s\n", not_written());
			return 0;
		}
		int len = db_serialize(out, key, db_lines[i].value);
		if (len < 0) {
			perror("malloc");
			return 0;
		}
		if (len > VST_LINE_MAX) {
			syslog(LOG_ERR, "Error: entry '%.64s' too long to be read back%s\n", key,
			       not_written());
			return 0;
		}
	}
	out += VST_END;
	return 1;
}

static int write_all(int fd, const char *buf, size_t len)
{
	while (len > 0) {
		ssize_t n = write(fd, buf, len);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			return 0;
		}
		buf += n;
		len -= (size_t)n;
	}
	return 1;
}

static mode_t default_mode(void)
{
	mode_t mask = umask(0);
	umask(mask);
	return 0666 & ~mask;
}

/* The mode and, where we may give it (root), the owner of like; without
 * like the default mode of a new file. */
static int give_mode(int fd, const struct stat *like)
{
	mode_t mode = like ? (like->st_mode & 07777) : default_mode();
	int ok = fchmod(fd, mode) == 0;
	/* chown clears the set-id bits: the mode once more after it. */
	if (ok && like && (like->st_uid != geteuid() || like->st_gid != getegid()) &&
	    fchown(fd, like->st_uid, like->st_gid) == 0)
		ok = fchmod(fd, mode) == 0;
	return ok;
}

static std::string dir_of(const std::string &path)
{
	size_t slash = path.rfind('/');
	if (slash == std::string::npos)
		return ".";
	if (slash == 0)
		return "/";
	return path.substr(0, slash);
}

/* Links followed by hand at most, as the kernel does. */
#define LINK_HOPS_MAX 40

/* The file a name finally shows, through its symbolic links, also where
 * the last link leads to a file not there yet: a file kept elsewhere stays
 * there, and a link stays a link.  0 (errno) where that leads nowhere a
 * file can be made: a loop, a folder not there. */
static int real_name(const char *path, std::string &out)
{
	std::string name(path);
	for (int hops = 0; hops <= LINK_HOPS_MAX; hops++) {
		char *r = realpath(name.c_str(), NULL);
		if (r) {
			out = r;
			free(r);
			return 1;
		}
		if (errno != ENOENT)
			return 0;
		struct stat st;
		if (lstat(name.c_str(), &st) != 0) {
			if (errno != ENOENT)
				return 0;
			/* Not there: made in its folder, which must be. */
			size_t slash = name.rfind('/');
			std::string base =
				slash == std::string::npos ? name : name.substr(slash + 1);
			if (base.empty() || base == "." || base == "..")
				return 0;
			r = realpath(dir_of(name).c_str(), NULL);
			if (!r)
				return 0;
			out = r;
			free(r);
			if (out.back() != '/')
				out += '/';
			out += base;
			return 1;
		}
		if (!S_ISLNK(st.st_mode)) {
			errno = ENOENT;
			return 0;
		}
		char to[PATH_MAX];
		ssize_t n = readlink(name.c_str(), to, sizeof(to));
		if (n <= 0 || (size_t)n >= sizeof(to)) {
			if (n >= 0)
				errno = n == 0 ? ENOENT : ENAMETOOLONG;
			return 0;
		}
		std::string next(to, (size_t)n);
		name = next[0] == '/' ? next : dir_of(name) + "/" + next;
	}
	errno = ELOOP;
	return 0;
}

/* A file the store replaces: one that is there must be a regular file,
 * or a device node or a folder would be replaced by a file. */
static int replaceable(const std::string &name)
{
	struct stat st;
	if (lstat(name.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
		errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
		return 0;
	}
	return 1;
}

static void fsync_dir(const std::string &path)
{
	int fd = open(dir_of(path).c_str(), O_RDONLY | O_DIRECTORY);
	if (fd >= 0) {
		fsync(fd);
		close(fd);
	}
}

/* A new file beside its target, filled, synced and renamed over it at the
 * end: the target shows the old file or the new one, whole.  The writer
 * holds a lock on it, so that a sweep tells it from a killed run's.  The
 * name says what it is, so that the sweep takes no file of anyone else. */
#define TMP_INFIX ".tmp-"

struct tmp_file {
	std::string name; /* empty once renamed or removed */
	int fd = -1;
};

static int tmp_open(struct tmp_file *t, const std::string &target, const struct stat *like)
{
	t->name = target + TMP_INFIX "XXXXXX";
	t->fd = mkstemp(&t->name[0]);
	if (t->fd < 0)
		t->name.clear();
	return t->fd >= 0 && lock_fd(t->fd, LOCK_EX) == 0 && give_mode(t->fd, like);
}

static int tmp_fill(struct tmp_file *t, const char *data, size_t len)
{
	int ok = write_all(t->fd, data, len);
#ifdef SYNC_FILE_RANGE_WRITE
	/* Writing starts now; the sync before the rename waits less. */
	if (ok)
		sync_file_range(t->fd, 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
	return ok;
}

/* Synced just before the rename, when its writing is under way. */
static int tmp_publish(struct tmp_file *t, int fd, const std::string &target)
{
	int ok = fsync(fd) == 0 && rename(t->name.c_str(), target.c_str()) == 0;
	if (ok)
		t->name.clear();
	return ok;
}

/* Removes what was not renamed; keeps errno for the report. */
static void tmp_discard(struct tmp_file *t)
{
	int e = errno;
	if (!t->name.empty())
		unlink(t->name.c_str());
	t->name.clear();
	if (t->fd >= 0)
		close(t->fd);
	t->fd = -1;
	errno = e;
}

static int is_tmp_suffix(const char *s)
{
	size_t n = 0;
	for (; s[n]; n++)
		if (!isalnum((unsigned char)s[n]))
			return 0;
	return n == 6;
}

static int is_tmp_of(const char *name, const std::string &base)
{
	size_t infix = strlen(TMP_INFIX);
	return strncmp(name, base.c_str(), base.size()) == 0 &&
	       strncmp(name + base.size(), TMP_INFIX, infix) == 0 &&
	       is_tmp_suffix(name + base.size() + infix);
}

/* Removes the new files of killed runs beside the targets (all in one
 * folder): those whose writer no longer holds its lock. */
static void tmp_sweep(const std::string &dir, const std::vector<std::string> &targets)
{
	DIR *d = opendir(dir.c_str());
	if (!d)
		return;
	while (struct dirent *e = readdir(d)) {
		int debris = 0;
		for (const std::string &t : targets)
			debris = debris || (dir_of(t) == dir &&
					    is_tmp_of(e->d_name, t.substr(t.rfind('/') + 1)));
		if (!debris)
			continue;
		std::string path = dir + "/" + e->d_name;
		int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
		if (fd < 0)
			continue;
		if (flock(fd, LOCK_EX | LOCK_NB) == 0)
			unlink(path.c_str());
		close(fd);
	}
	closedir(d);
}

/* Each folder of the targets swept once. */
static void tmp_sweep_all(const std::vector<std::string> &targets)
{
	std::vector<std::string> dirs;
	for (const std::string &t : targets) {
		std::string dir = dir_of(t);
		if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) {
			dirs.push_back(dir);
			tmp_sweep(dir, targets);
		}
	}
}

/* At most the longest file the store writes: a file that runs on past it
 * is no database, nor a copy of one (EFBIG). */
static int read_all(int fd, std::string &out)
{
	char buf[16384];
	ssize_t n;
	while ((n = read(fd, buf, sizeof(buf))) != 0) {
		if (n < 0 && errno != EINTR)
			return 0;
		if (n <= 0)
			continue;
		if (out.size() + (size_t)n > VST_FILE_MAX) {
			errno = EFBIG;
			return 0;
		}
		out.append(buf, (size_t)n);
	}
	return 1;
}

/* The whole text and the mode and owner of a regular file: a FIFO would
 * hang the open and the read, a device may never end. */
static int file_read(const char *path, std::string &text, struct stat *st)
{
	int in = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
	int ok = in >= 0 && fstat(in, st) == 0;
	if (ok && !S_ISREG(st->st_mode)) {
		errno = S_ISDIR(st->st_mode) ? EISDIR : EINVAL;
		ok = 0;
	}
	ok = ok && read_all(in, text);
	if (in >= 0)
		close(in);
	return ok;
}

/* A copy of src staged beside dst with src's mode and owner. */
static int copy_stage(const char *src, const std::string &dst, struct tmp_file *t)
{
	std::string text;
	struct stat st;
	return file_read(src, text, &st) && tmp_open(t, dst, &st) &&
	       tmp_fill(t, text.data(), text.size());
}

/* Where a file, but not its folder, is writable for us: rewritten in
 * place, its room taken first, so that a full disk still leaves the old
 * text. */
static int write_in_place(const std::string &dst, const std::string &text)
{
	int fd = open(dst.c_str(), O_WRONLY);
	int ok = fd >= 0;
	int rc = ok ? posix_fallocate(fd, 0, (off_t)text.size()) : 0;
	if (rc != 0) {
		errno = rc;
		ok = 0;
	}
	ok = ok && pwrite(fd, text.data(), text.size(), 0) == (ssize_t)text.size() &&
	     ftruncate(fd, (off_t)text.size()) == 0 && fsync(fd) == 0;
	if (fd >= 0 && close(fd) != 0)
		ok = 0;
	return ok;
}

/* The backup where only the file is ours (a user's run with the backup in
 * /etc). */
static int copy_in_place(const char *src, const std::string &dst)
{
	std::string text;
	struct stat st;
	return file_read(src, text, &st) && write_in_place(dst, text);
}

/* One file of the backup pair: staged beside it, or written in place
 * when only the file is ours (nothing left to rename then). */
static int backup_copy(const char *src, const std::string &dst, struct tmp_file *t)
{
	int ok = copy_stage(src, dst, t);
	if (!ok && errno == EACCES && access(dst.c_str(), W_OK) == 0) {
		tmp_discard(t);
		ok = copy_in_place(src, dst);
	}
	return ok;
}

static void md5_hex(const std::string &text, char hex[34])
{
	MD5_CTX ctx;
	unsigned char digest[16];
	MD5Init(&ctx);
	MD5Update(&ctx, (const unsigned char *)text.data(), text.size());
	MD5Final(digest, &ctx);
	for (int i = 0; i < 16; i++)
		snprintf(hex + 2 * i, 3, "%02x", digest[i]);
	hex[32] = '\n';
	hex[33] = '\0';
}

static int digest_name(char *buf, size_t size)
{
	int n = snprintf(buf, size, "%s%s", get_dbfilename(), ".md5");
	return n >= 0 && (size_t)n < size;
}

/* The file behind the digest's name, and its new text's fixed name, where
 * the digest's new text waits until the database has its new text: a run
 * that finds it after a kill knows the digest may disagree.  0 (errno)
 * where no digest can be put. */
static int digest_target(const char *md5name, std::string &target, std::string &pending)
{
	if (!real_name(md5name, target) || !replaceable(target))
		return 0;
	pending = target + ".new";
	return 1;
}

static int digest_stage(const char *md5name, const std::string &text)
{
	std::string target;
	std::string pending;
	if (!digest_target(md5name, target, pending)) {
		int e = errno;
		db_error("fopen '%s' %s\n", md5name, strerror(e));
		return 0;
	}
	char hex[34];
	struct stat st;
	const struct stat *like = stat(md5name, &st) == 0 ? &st : NULL;
	md5_hex(text, hex);
	unlink(pending.c_str());
	int fd = open(pending.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
	int ok = fd >= 0 && give_mode(fd, like) && write_all(fd, hex, 33) && fsync(fd) == 0;
	int e = errno;
	/* Where writing is deferred, close is where a failed write shows. */
	if (fd >= 0 && close(fd) != 0 && ok) {
		e = errno;
		ok = 0;
	}
	if (!ok) {
		db_error("fopen '%s' %s\n", md5name, strerror(e));
		unlink(pending.c_str());
	}
	return ok;
}

static int digest_publish(const char *md5name)
{
	std::string target;
	std::string pending;
	int ok = digest_target(md5name, target, pending) &&
		 rename(pending.c_str(), target.c_str()) == 0;
	if (!ok)
		perror("fprintf()");
	return ok;
}

/* The digest's new text that this commit left, if any. */
static void digest_unstage(const char *md5name)
{
	std::string target;
	std::string pending;
	if (digest_target(md5name, target, pending))
		unlink(pending.c_str());
}

/* The backup's digest of the backup as it is, where the two disagree: the
 * pair is renamed in place one file after the other.  Not before the
 * first commit that backs up a digest. */
static void backup_repair(void)
{
	std::string res;
	std::string resmd5;
	if (!real_name(sysroot_str(VST_BACKUP).c_str(), res) ||
	    !real_name(sysroot_str(VST_BACKUP_MD5).c_str(), resmd5))
		return;
	std::string text;
	std::string old;
	struct stat st;
	char hex[34];
	if (!file_read(res.c_str(), text, &st) || !file_read(resmd5.c_str(), old, &st))
		return;
	md5_hex(text, hex);
	if (old == hex)
		return;
	struct tmp_file t;
	if (tmp_open(&t, resmd5, &st) && tmp_fill(&t, hex, 33))
		tmp_publish(&t, t.fd, resmd5);
	tmp_discard(&t);
}

/* After a kill between the renames of a commit: the digest of the file
 * as it is, and the backup pair made to agree.  Best effort; the next
 * commit writes them anyway. */
static void digest_repair(void)
{
	char md5name[VST_DIGEST_NAME_MAX + 1];
	/* A reader that may not write the digest leaves it to the next
	 * commit, without a word. */
	std::string target;
	std::string pending;
	if (!digest_name(md5name, sizeof(md5name)) || !digest_target(md5name, target, pending) ||
	    access(pending.c_str(), F_OK) != 0 || access(dir_of(pending).c_str(), W_OK) != 0)
		return;
	std::string text;
	int ok = lseek(fileno(db_file), 0, SEEK_SET) == 0 && read_all(fileno(db_file), text);
	/* The stream has read nothing yet: back to the start for the load. */
	rewind(db_file);
	if (ok && digest_stage(md5name, text))
		digest_publish(md5name);
	backup_repair();
}

/* A commit must not replace a file that this process may not write. */
static int db_writable(void)
{
	const char *name = get_dbfilename();
	int ok = access(name, W_OK) == 0;
	if (!ok) {
		int e = errno;
		db_error("fopen '%s' %s\n", name, strerror(e));
	}
	return ok;
}

/* Takes the locked new file as the database stream, releasing the old. */
static void db_take_stream(FILE *nf)
{
	lock_fd(fileno(db_file), LOCK_UN);
	fclose(db_file);
	db_file = nf;
}

/* The new files of one commit.  All are written before the first is
 * synced, so that one journal commit takes them all, and none is renamed
 * before all are written: a full disk leaves every old file. */
struct commit_files {
	std::string db_name; /* the targets, behind symbolic links */
	std::string res_name;
	std::string resmd5_name;
	struct tmp_file db;
	struct tmp_file res;
	struct tmp_file resmd5;
	FILE *db_stream = NULL; /* the staged database, locked */
	int digest_staged = 0;
	int db_published = 0;
	int res_replaced = 0; /* the backup copy holds the database as it is */
	int res_bad = 0;      /* no copy can be put where the name leads */
	int resmd5_bad = 0;
};

/* The name itself where it leads nowhere a file can be put. */
static int backup_target(const char *name, std::string &target)
{
	int ok = real_name(name, target) && replaceable(target);
	if (!ok)
		target = name;
	return ok;
}

static int commit_name(struct commit_files *c)
{
	const char *name = get_dbfilename();
	if (!real_name(name, c->db_name)) {
		int e = errno;
		db_error("Can't write %s: %s\n", name, strerror(e));
		return 0;
	}
	c->res_bad = !backup_target(sysroot_str(VST_BACKUP).c_str(), c->res_name);
	c->resmd5_bad = !backup_target(sysroot_str(VST_BACKUP_MD5).c_str(), c->resmd5_name);
	return 1;
}

/* The new files that killed commits left beside the ones this commit
 * replaces. */
static void commit_sweep(const struct commit_files *c, int commit)
{
	std::vector<std::string> targets = {c->db_name};
	if (commit) {
		targets.push_back(c->res_name);
		targets.push_back(c->resmd5_name);
	}
	tmp_sweep_all(targets);
}

/* Copies of the database and of its digest as they are now. */
static int backup_stage(struct commit_files *c, const char *md5name)
{
	const char *name = get_dbfilename();
	/* No digest before the first commit. */
	int have_md5 = access(md5name, F_OK) == 0;
	int ok = !c->res_bad && backup_copy(name, c->res_name, &c->res);
	if (!ok)
		db_error("Can't copy %s to %s", name, c->res_name.c_str());
	/* Written in place: nothing left to rename. */
	c->res_replaced = ok && c->res.name.empty();
	if (ok && have_md5 &&
	    (c->resmd5_bad || !backup_copy(md5name, c->resmd5_name, &c->resmd5))) {
		db_error("Can't copy %s to %s", md5name, c->resmd5_name.c_str());
		ok = 0;
	}
	return ok;
}

/* The table's text and, when md5name is given, its digest. */
static int db_stage(struct commit_files *c, const std::string &text, const char *md5name)
{
	struct stat st;
	const struct stat *like = fstat(fileno(db_file), &st) == 0 ? &st : NULL;
	int ok = tmp_open(&c->db, c->db_name, like) && tmp_fill(&c->db, text.data(), text.size());
	/* Locked before it gets the name, so that the lock never lapses. */
	if (ok && (c->db_stream = fdopen(c->db.fd, "r")) != NULL)
		c->db.fd = -1;
	ok = ok && c->db_stream;
	if (!ok)
		db_error("Can't write %s: %s\n", get_dbfilename(), strerror(errno));
	c->digest_staged = ok && md5name && digest_stage(md5name, text);
	return ok && (!md5name || c->digest_staged);
}

/* A staged file renamed over its target; one written in place has nothing
 * left to do. */
static int staged_publish(struct tmp_file *t, const std::string &target)
{
	return t->name.empty() || tmp_publish(t, t->fd, target);
}

static int backup_publish(struct commit_files *c, const char *md5name)
{
	int ok = staged_publish(&c->resmd5, c->resmd5_name);
	if (!ok)
		db_error("Can't copy %s to %s", md5name, c->resmd5_name.c_str());
	if (ok && !staged_publish(&c->res, c->res_name)) {
		db_error("Can't copy %s to %s", get_dbfilename(), c->res_name.c_str());
		ok = 0;
	}
	c->res_replaced = c->res_replaced || ok;
	return ok;
}

/* The database first, then its digest: a kill between the two leaves the
 * pending digest for the next run to put right. */
static int db_publish(struct commit_files *c, const char *md5name)
{
	int ok = tmp_publish(&c->db, fileno(c->db_stream), c->db_name);
	if (!ok)
		db_error("Can't write %s: %s\n", get_dbfilename(), strerror(errno));
	if (ok) {
		db_take_stream(c->db_stream);
		c->db_stream = NULL;
		c->db_published = 1;
		db_publishes++;
		db_published_changes = db_changes;
		snprintf(db_published_name, sizeof(db_published_name), "%s", get_dbfilename());
	}
	if (ok && md5name)
		ok = digest_publish(md5name);
	if (c->db_published)
		fsync_dir(c->db_name);
	return ok;
}

/* Removes whatever of the commit was not put in place. */
static void commit_discard(struct commit_files *c, const char *md5name)
{
	if (c->digest_staged && !c->db_published)
		digest_unstage(md5name);
	if (c->db_stream)
		fclose(c->db_stream);
	tmp_discard(&c->db);
	tmp_discard(&c->res);
	tmp_discard(&c->resmd5);
}

int db_write(int commit)
{
	char md5name[VST_DIGEST_NAME_MAX + 1];
	std::string text;
	struct commit_files c;
	int ok = db_file != NULL;
	if (ok && db_load_failed) {
		syslog(LOG_ERR, "Error: database was not loaded completely, not written\n");
		ok = 0;
	}
	md5name[0] = '\0';
	/* The text and the copies are held whole in memory: where that cannot
	 * be had, the staged files go and the old ones stay. */
	try {
		ok = ok && db_writable() && db_text(text) && digest_name(md5name, sizeof(md5name));
		ok = ok && commit_name(&c);
		if (ok)
			commit_sweep(&c, commit);
		const char *digest = commit ? md5name : NULL;
		ok = ok && (!commit || backup_stage(&c, md5name));
		ok = ok && db_stage(&c, text, digest);
		if (ok && commit && !backup_publish(&c, md5name)) {
			/* The backup's digest may be in place without the backup. */
			backup_repair();
			ok = 0;
		}
		ok = ok && db_publish(&c, digest);
	} catch (const std::bad_alloc &) {
		syslog(LOG_ERR, "Error: out of memory%s\n", not_written());
		ok = 0;
	}
	if (c.db_published && commit)
		db_backup_source[0] = '\0';
	else if (c.res_replaced && !c.db_published)
		snprintf(db_backup_source, sizeof(db_backup_source), "%s", get_dbfilename());
	commit_discard(&c, md5name);
	return ok;
}

int db_holds_table(void)
{
	return db_holds_file() && db_published_changes == db_changes;
}

void db_report_written(const char *writer, int whole)
{
	/* Nothing here may need memory: the run may be short of it. */
	char res[4096];
	if (!sysroot_path(VST_BACKUP, res, sizeof(res)))
		snprintf(res, sizeof(res), "%s", VST_BACKUP);
	const char *name = db_published_name;
	const char *src = db_backup_source;
	char backup[VST_FILENAME_MAX + 64];
	if (!src[0])
		snprintf(backup, sizeof(backup), "the one before it");
	else if (strcmp(src, name) == 0)
		snprintf(backup, sizeof(backup), "a copy of it");
	else
		snprintf(backup, sizeof(backup), "a copy of %s", src);
	if (whole)
		warn("Warning: %s holds the database as %s wrote it, %s %s\n", name, writer, res,
		     backup);
	else
		db_error("Error: %s holds the database as %s wrote it, %s %s; later changes not "
			 "written\n",
			 name, writer, res, backup);
}

int db_export_file(const char *name, const std::string &text)
{
	std::string target;
	struct stat st;
	if (!real_name(name, target)) {
		int e = errno;
		/* Left as it is: a file put in its place would cut the link. */
		int is_link = lstat(name, &st) == 0 && S_ISLNK(st.st_mode);
		errno = e;
		if (is_link)
			db_error("Error: cannot write through the link %s: %s\n", name,
				 strerror(e));
		else
			perror("fopen");
		return 0;
	}
	const struct stat *like = stat(target.c_str(), &st) == 0 ? &st : NULL;
	struct tmp_file t;
	int ok = 0;
	try {
		tmp_sweep_all({target});
		if (!tmp_open(&t, target, like)) {
			/* A folder not ours: the file itself, if that is. */
			if (errno == EACCES && like && access(target.c_str(), W_OK) == 0) {
				tmp_discard(&t);
				ok = write_in_place(target, text);
				if (!ok)
					perror("export");
			} else {
				perror("fopen");
			}
		} else {
			ok = tmp_fill(&t, text.data(), text.size()) &&
			     tmp_publish(&t, t.fd, target);
			if (!ok)
				perror("export");
		}
	} catch (const std::bad_alloc &) {
		syslog(LOG_ERR, "Error: out of memory\n");
		ok = 0;
	}
	tmp_discard(&t);
	return ok;
}

/* A database file that did not exist appears holding an empty database,
 * or not at all. */
static int db_create_file(const char *fname)
{
	struct tmp_file t;
	static const char empty[] = VST_HEADER VST_END;
	/* A link to a file not there yet: the file is made where it leads. */
	std::string target;
	int ok = real_name(fname, target) && tmp_open(&t, target, NULL) &&
		 tmp_fill(&t, empty, sizeof(empty) - 1);
	int made = ok && link(t.name.c_str(), target.c_str()) == 0;
	ok = made || (ok && errno == EEXIST);
	if (!ok)
		perror("fopen");
	struct stat st;
	made = made && fstat(t.fd, &st) == 0;
	tmp_discard(&t);
	try {
		if (made)
			db_made.push_back({target, st.st_dev, st.st_ino});
	} catch (const std::bad_alloc &) {
		/* Not left behind unnoted. */
		unlink(fname);
		syslog(LOG_ERR, "Error: out of memory\n");
		ok = 0;
	}
	return ok;
}

static int is_made(int fd, const struct made_file &m)
{
	struct stat st;
	return fstat(fd, &st) == 0 && st.st_dev == m.dev && st.st_ino == m.ino;
}

void db_remove_made(void)
{
	for (const struct made_file &m : db_made) {
		int held = db_file && is_made(fileno(db_file), m);
		int fd = -1;
		if (!held) {
			/* Not while another process holds it. */
			fd = open(m.name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY);
			if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0 || !is_made(fd, m)) {
				if (fd >= 0)
					close(fd);
				continue;
			}
		}
		if (same_file(held ? fileno(db_file) : fd, m.name.c_str()))
			unlink(m.name.c_str());
		if (fd >= 0)
			close(fd);
	}
	db_made.clear();
}

int createdb(const char *name)
{
	if (name && name[0])
		set_dbfilename(name);
	if (db_load_failed) {
		syslog(LOG_ERR, "Error: database was not loaded completely, not created\n");
		return 0;
	}
	const char *fname = get_dbfilename();
	if (db_filename_bad)
		return 0;
	if (db_file && !same_file(fileno(db_file), fname))
		db_close();
	if (!db_file && access(fname, F_OK) != 0 && !db_create_file(fname))
		return 0;
	if (!db_open())
		return 0;
	/* Emptied in memory only: the commit at the end of the run replaces
	 * the file, and a run that fails leaves it as it was. */
	db_table_clear();
	db_already_readed = 1;
	db_created = 1;
	need_write = 1;
	return 1;
}
