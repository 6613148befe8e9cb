/* The database file: choice of file, text format, locking, commit with
 * backup and digest. */
#include <errno.h>
#include <fcntl.h>
#include <md5.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <string>

#include "sysroot.h"
#include "vst_int.h"

FILE *db_file;
char db_filename[VST_FILENAME_MAX + 1];
int db_already_readed;
int db_load_failed;
/* A name too long for db_filename was given: every open fails rather
 * than falling back to another file. */
static int db_filename_bad;

void db_store_reset(void)
{
	db_filename[0] = '\0';
	db_filename_bad = 0;
}

void warn(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	vfprintf(stderr, fmt, ap);
	va_end(ap);
	va_start(ap, fmt);
	vsyslog(LOG_WARNING, fmt, ap);
	va_end(ap);
}

/* Standard error and the system log at LOG_ERR. */
static void db_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static void db_error(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	vfprintf(stderr, fmt, ap);
	va_end(ap);
	va_start(ap, fmt);
	vsyslog(LOG_ERR, fmt, ap);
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
		case 0x07: named = "\\a"; break;
		case 0x08: named = "\\b"; break;
		case 0x09: named = "\\t"; break;
		case 0x0a: named = "\\n"; break;
		case 0x0b: named = "\\v"; break;
		case 0x0c: named = "\\f"; break;
		case 0x0d: named = "\\r"; break;
		default: break;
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
		case 'a': *o++ = 0x07; break;
		case 'b': *o++ = 0x08; break;
		case 'f': *o++ = 0x0c; break;
		case 'n': *o++ = 0x0a; break;
		case 'r': *o++ = 0x0d; break;
		case 't': *o++ = 0x09; break;
		case 'v': *o++ = 0x0b; break;
		default: *o++ = *p; break;
		}
		p++;
	}
	*o = '\0';
	return out;
}

/* ---- reading ---- */

int parse_header(const char *line)
{
	return strncmp(line, "VST", 3) == 0;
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

int db_load(FILE *in)
{
	char head[15];

	if (!fgets(head, sizeof(head), in)) {
		if (ferror(in)) {
			perror("fgets");
			return load_fail();
		}
		head[0] = '\0';
	}
	if (!parse_header(head)) {
		syslog(LOG_ERR, "bad file format\n");
		return load_fail();
	}
	char *line = (char *)calloc(VST_LINE_MAX + 1, 1);
	if (!line) {
		perror("calloc");
		return load_fail();
	}
	int ok = 1;
	while (fgets(line, VST_LINE_MAX + 1, in)) {
		if (strcmp(line, VST_END) == 0)
			break;
		size_t len = strlen(line);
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
	return db_load(db_file);
}

/* ---- locking ---- */

static int same_file(int fd, const char *path)
{
	struct stat a;
	struct stat b;
	if (fstat(fd, &a) != 0 || stat(path, &b) != 0)
		return 0;
	return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

static int lock_fd(int fd, int op)
{
	int rc;
	do {
		rc = flock(fd, op);
	} while (rc < 0 && errno == EINTR);
	return rc;
}

int db_open(void)
{
	if (db_file)
		return 1;
	const char *name = get_dbfilename();
	if (db_filename_bad)
		return 0;
	for (;;) {
		FILE *f = fopen(name, "r+");
		if (!f) {
			int e = errno;
			db_error("fopen '%s' %s\n", name, strerror(e));
			return 0;
		}
		if (lock_fd(fileno(f), LOCK_EX) < 0) {
			int e = errno;
			perror("flock");
			syslog(LOG_ERR, "flock() fail, error code %d", e);
			fclose(f);
			return 0;
		}
		/* A commit of another process may have put a new file in place
		 * while we waited: the lock must be on the file the name shows. */
		if (same_file(fileno(f), name)) {
			db_file = f;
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

int db_text(std::string &out)
{
	db_sort();
	out = VST_HEADER;
	for (int i = 0; i < db_lines_count; i++) {
		const char *key = db_lines[i].key;
		if (!key[0]) {
			syslog(LOG_ERR, "Error: empty key, database not written\n");
			return 0;
		}
		int len = db_serialize(out, key, db_lines[i].value);
		if (len < 0) {
			perror("malloc");
			return 0;
		}
		if (len > VST_LINE_MAX) {
			syslog(LOG_ERR, "Error: entry '%.64s' too long to be read back, database not written\n",
			       key);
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

/* A new file beside path, holding text, synced.  Returns its descriptor
 * (name in tmpname) or -1 with errno set and nothing left behind. */
static int tmp_write(const char *path, const std::string &text, mode_t mode,
		     std::string &tmpname)
{
	tmpname = path;
	tmpname += ".XXXXXX";
	int fd = mkstemp(&tmpname[0]);
	if (fd < 0)
		return -1;
	if (fchmod(fd, mode) == 0 && write_all(fd, text.data(), text.size()) &&
	    fsync(fd) == 0)
		return fd;
	int e = errno;
	close(fd);
	unlink(tmpname.c_str());
	errno = e;
	return -1;
}

/* The file a name finally shows: a database kept elsewhere behind a
 * symbolic link stays there, and the link stays a link. */
static std::string real_name(const char *path)
{
	char *r = realpath(path, NULL);
	if (!r)
		return std::string(path);
	std::string s(r);
	free(r);
	return s;
}

static void fsync_dir(const char *path)
{
	std::string dir(path);
	size_t slash = dir.rfind('/');
	if (slash == std::string::npos)
		dir = ".";
	else if (slash == 0)
		dir = "/";
	else
		dir.resize(slash);
	int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
	if (fd >= 0) {
		fsync(fd);
		close(fd);
	}
}

int copyfile(const char *src, const char *dst)
{
	FILE *in = fopen(src, "r");
	if (!in)
		return 0;
	FILE *out = fopen(dst, "w");
	if (!out) {
		fclose(in);
		return 0;
	}
	char buf[1024];
	int ok = 1;
	size_t n;
	while ((n = fread(buf, 1, sizeof(buf), in)) > 0) {
		if (fwrite(buf, 1, n, out) != n) {
			ok = 0;
			break;
		}
	}
	if (ferror(in))
		ok = 0;
	if (fflush(out) != 0 || fsync(fileno(out)) != 0)
		ok = 0;
	if (fclose(out) != 0)
		ok = 0;
	fclose(in);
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

int db_write(int commit)
{
	if (!db_file)
		return 0;
	if (db_load_failed) {
		syslog(LOG_ERR, "Error: database was not loaded completely, not written\n");
		return 0;
	}
	const char *name = get_dbfilename();
	std::string text;
	if (!db_text(text))
		return 0;

	char md5name[VST_DIGEST_NAME_MAX + 1];
	int n = snprintf(md5name, sizeof(md5name), "%s%s", name, ".md5");
	if (n < 0 || (size_t)n >= sizeof(md5name))
		return 0;

	if (commit) {
		std::string res = sysroot_str(VST_BACKUP);
		std::string resmd5 = sysroot_str(VST_BACKUP_MD5);
		if (!copyfile(name, res.c_str())) {
			db_error("Can't copy %s to %s", name, res.c_str());
			return 0;
		}
		/* No digest before the first commit; anything else is a failure. */
		if (access(md5name, F_OK) == 0 && !copyfile(md5name, resmd5.c_str())) {
			db_error("Can't copy %s to %s", md5name, resmd5.c_str());
			return 0;
		}
	}

	struct stat st;
	mode_t mode = default_mode();
	int have_st = fstat(fileno(db_file), &st) == 0;
	if (have_st)
		mode = st.st_mode & 07777;

	/* New text beside the old file, then one rename: whatever happens, the
	 * name shows either the old file or the new one, whole. */
	std::string target = real_name(name);
	std::string tmpname;
	int fd = tmp_write(target.c_str(), text, mode, tmpname);
	if (fd < 0) {
		int e = errno;
		db_error("Can't write %s: %s\n", name, strerror(e));
		return 0;
	}
	/* The new file keeps the owner where we may give it (root). */
	if (have_st && (st.st_uid != geteuid() || st.st_gid != getegid()) &&
	    fchown(fd, st.st_uid, st.st_gid) == 0)
		fchmod(fd, mode);
	/* Locked before it gets the name, so that the lock never lapses. */
	FILE *nf = NULL;
	if (lock_fd(fd, LOCK_EX) == 0)
		nf = fdopen(fd, "r+");
	if (!nf) {
		int e = errno;
		db_error("Can't write %s: %s\n", name, strerror(e));
		close(fd);
		unlink(tmpname.c_str());
		return 0;
	}

	std::string md5tmp;
	std::string md5target;
	int md5fd = -1;
	if (commit) {
		char hex[34];
		md5_hex(text, hex);
		mode_t md5mode = default_mode();
		if (stat(md5name, &st) == 0)
			md5mode = st.st_mode & 07777;
		md5target = real_name(md5name);
		md5fd = tmp_write(md5target.c_str(), std::string(hex, 33), md5mode, md5tmp);
		if (md5fd < 0) {
			int e = errno;
			db_error("fopen '%s' %s\n", md5name, strerror(e));
			fclose(nf);
			unlink(tmpname.c_str());
			return 0;
		}
	}

	if (rename(tmpname.c_str(), target.c_str()) != 0) {
		int e = errno;
		db_error("Can't write %s: %s\n", name, strerror(e));
		fclose(nf);
		unlink(tmpname.c_str());
		if (md5fd >= 0) {
			close(md5fd);
			unlink(md5tmp.c_str());
		}
		return 0;
	}
	lock_fd(fileno(db_file), LOCK_UN);
	fclose(db_file);
	db_file = nf;

	int ok = 1;
	if (md5fd >= 0) {
		if (rename(md5tmp.c_str(), md5target.c_str()) != 0) {
			perror("fprintf()");
			unlink(md5tmp.c_str());
			ok = 0;
		}
		if (close(md5fd) != 0)
			ok = 0;
	}
	fsync_dir(target.c_str());
	return ok;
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
	if (!db_file) {
		int fd = open(fname, O_RDWR | O_CREAT, 0666);
		if (fd < 0) {
			perror("fopen");
			return 0;
		}
		close(fd);
		if (!db_open())
			return 0;
	}
	/* Emptied only under the lock, so no reader sees it half way. */
	if (ftruncate(fileno(db_file), 0) != 0) {
		perror("ftruncate");
		return 0;
	}
	rewind(db_file);
	need_write = 1;
	return 1;
}
