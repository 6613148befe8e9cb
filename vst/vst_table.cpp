/* The in-memory entry table: lookups, patterns, list numbering. */
#include <stdlib.h>
#include <string.h>

#include <string>

#include "vst_int.h"

// Entries 0 to db_lines_count-1 are packed with no gaps; vstinit, db_table_clear and db_del_index
// keep every slot past the count at NULL.
struct db_line db_lines[MAX_LINES];
int db_lines_count;
// Raised by db_set, db_set_index and db_del_index; db_add alone leaves it untouched.
int need_write;
unsigned long db_changes;

static char appget_buf[VST_APPGET_BUF_SIZE];

int vstinit(void)
{
	db_already_readed = 0;
	db_load_failed = 0;
	db_lines_count = 0;
	need_write = 0;
	db_changes = 0;
	cmd_options_reset();
	db_store_reset();
	for (int i = 0; i < MAX_LINES; i++) {
		db_lines[i].key = NULL;
		db_lines[i].value = NULL;
	}
	return 0;
}

void db_table_clear(void)
{
	for (int i = 0; i < db_lines_count; i++) {
		free(db_lines[i].key);
		free(db_lines[i].value);
		db_lines[i].key = NULL;
		db_lines[i].value = NULL;
	}
	// An already empty table is cleared without counting a change.
	if (db_lines_count)
		db_changes++;
	db_lines_count = 0;
}

int find_key(const char *key)
{
	if (!key)
		return -1;
	// Every slot below db_lines_count must hold a non-NULL key, since each one is passed to
	// strcmp.
	for (int i = 0; i < db_lines_count; i++)
		if (strcmp(db_lines[i].key, key) == 0)
			return i;
	return -1;
}

/* One literal of the pattern at p: the byte it stands for in *c and the
 * rest of the pattern as the result; NULL at the end of the pattern. */
static const char *pattern_literal(const char *p, char *c)
{
	if (*p == '\0')
		return NULL;
	// A backslash makes the next byte literal, so "a\*" matches only "a*"; a trailing lone
	// backslash stands for itself.
	if (*p == '\\') {
		if (p[1] == '\0') {
			*c = '\\';
			return p + 1;
		}
		*c = p[1];
		return p + 2;
	}
	*c = *p;
	return p + 1;
}

/* Iterative star backtracking: only the last star is ever resumed, which
 * gives the same answers as trying every tail, in O(pattern * key). */
int match_wildcard(const char *pattern, const char *key)
{
	const char *p = pattern;
	const char *k = key;
	const char *star_p = NULL;
	const char *star_k = NULL;

	if (!pattern || !key)
		return 0;
	// Example: pattern "a*c" with key "abc". 'a' matches, the star records 'c' and 'b', 'c' fails
	// against 'b', star_k moves on to 'c', 'c' matches and the key ends.
	while (*k) {
		if (*p == '*') {
			star_p = ++p;
			star_k = k;
			continue;
		}
		char c = 0;
		const char *next = pattern_literal(p, &c);
		// A NULL next means the pattern ran out while key bytes remain, which falls through to
		// backtracking.
		if (next && c == *k) {
			p = next;
			k++;
			continue;
		}
		if (!star_p)
			return 0;
		p = star_p;
		k = ++star_k;
	}
	// Trailing stars match the empty rest of the key.
	while (*p == '*')
		p++;
	return *p == '\0';
}

int is_wildcarded(const char *text)
{
	return text && strchr(text, '*') != NULL;
}

int list_getnextindex(const char *list)
{
	std::string key;
	// For list "x", this tries "x0", "x1" and so on, and returns the first number whose key is
	// absent.
	for (int n = 0; n < MAX_LINES; n++) {
		key = list;
		key += std::to_string(n);
		if (find_key(key.c_str()) < 0)
			return n;
	}
	return -1;
}

int db_add(char *key, char *value, int copy)
{
	if (db_lines_count >= MAX_LINES) {
		warn("Warning: db_add(): MAX_LINES %d reached\n", MAX_LINES);
		return 0;
	}
	char *k = key;
	char *v = value;
	// With copy 0 the table keeps the caller's pointers and frees them later, except when it
	// refuses a full table.
	if (copy) {
		k = strdup(key);
		v = strdup(value);
		if (!k || !v) {
			free(k);
			free(v);
			perror("strdup");
			return 0;
		}
	}
	db_lines[db_lines_count].key = k;
	db_lines[db_lines_count].value = v;
	db_lines_count++;
	db_changes++;
	return 1;
}

int db_set_index(int index, char *key, char *value, int copy)
{
	if (index < 0 || index >= db_lines_count) {
		warn("Error: db_set_index(): index %d is out of bound\n", index);
		return 0;
	}
	char *k = key;
	char *v = value;
	if (copy) {
		// A NULL key or value leaves that field as it is.
		k = key ? strdup(key) : NULL;
		v = value ? strdup(value) : NULL;
		if ((key && !k) || (value && !v)) {
			free(k);
			free(v);
			perror("strdup");
			return 0;
		}
	}
	// db_changes counts only real content changes, but need_write is raised on every call.
	if ((k && strcmp(k, db_lines[index].key) != 0) ||
	    (v && strcmp(v, db_lines[index].value) != 0))
		db_changes++;
	if (k) {
		free(db_lines[index].key);
		db_lines[index].key = k;
	}
	if (v) {
		free(db_lines[index].value);
		db_lines[index].value = v;
	}
	need_write++;
	return 1;
}

int db_del_index(int index)
{
	if (index < 0 || index >= db_lines_count)
		return 0;
	free(db_lines[index].key);
	free(db_lines[index].value);
	// Shifts the later entries down one slot to keep the table packed.
	memmove(&db_lines[index], &db_lines[index + 1],
		(size_t)(db_lines_count - index - 1) * sizeof(db_lines[0]));
	db_lines_count--;
	db_lines[db_lines_count].key = NULL;
	db_lines[db_lines_count].value = NULL;
	need_write = 1;
	db_changes++;
	return 1;
}

int db_set(const char *key, const char *value)
{
	// Nothing is written unless the stored table can be read.
	if (!db_read())
		return 0;
	int i = find_key(key);
	int r;
	if (i >= 0)
		r = db_set_index(i, NULL, const_cast<char *>(value), 1);
	else
		r = db_add(const_cast<char *>(key), const_cast<char *>(value), 1);
	if (r)
		need_write++;
	return r;
}

int vst_appget(const char *pattern, char **out)
{
	int count = 0;

	// A read failure is ignored. The value of the first matching key is copied into the shared
	// static buffer, truncated to its size, and the next call overwrites it.
	db_read();
	for (int i = 0; i < db_lines_count; i++) {
		if (!match_wildcard(pattern, db_lines[i].key))
			continue;
		if (count == 0)
			snprintf(appget_buf, sizeof(appget_buf), "%s", db_lines[i].value);
		count++;
	}
	if (out)
		*out = appget_buf;
	return count;
}
