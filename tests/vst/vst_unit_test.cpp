// Unit tests of the configuration database store and entry table.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "vst_int.h"

namespace {

// A missing file reads as empty text, which the size and equality checks below depend on.
std::string read_file(const std::string &path)
{
	std::ifstream f(path, std::ios::binary);
	std::stringstream ss;
	ss << f.rdbuf();
	return ss.str();
}

void write_file(const std::string &path, const std::string &text)
{
	std::ofstream f(path, std::ios::binary | std::ios::trunc);
	f << text;
}

// str_escape returns a malloc'd string, copied here and then freed; str_unescape below works the
// same way.
std::string escaped(const std::string &s)
{
	char *e = str_escape(s.c_str());
	std::string r(e);
	free(e);
	return r;
}

std::string unescaped(const std::string &s)
{
	char *u = str_unescape(s.c_str());
	std::string r(u);
	free(u);
	return r;
}

// Each test gets its own temporary root with an etc directory. KX_ROOT points there, and VST is
// unset so nothing else picks the database file (see FileChoice).
class Vst : public ::testing::Test {
protected:
	std::string root;
	std::string db;

	void SetUp() override
	{
		char tmpl[] = "/tmp/vst-unit-XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		root = tmpl;
		ASSERT_EQ(mkdir((root + "/etc").c_str(), 0755), 0);
		setenv("KX_ROOT", root.c_str(), 1);
		unsetenv("VST");
		db = root + "/etc/vst";
		reset();
	}

	void TearDown() override
	{
		reset();
		std::string cmd = "rm -rf '" + root + "'";
		ASSERT_EQ(system(cmd.c_str()), 0);
		unsetenv("KX_ROOT");
	}

	// A fresh process as far as the store knows.
	void reset()
	{
		// The file is closed before the table is cleared and vstinit runs again.
		db_close();
		db_table_clear();
		vstinit();
	}

	// Only the text and the file name are set here; nothing is read until db_read or a write.
	void load(const std::string &text)
	{
		reset();
		write_file(db, text);
		set_dbfilename(db.c_str());
	}

	// Sorted, so comparisons do not depend on readdir order.
	std::vector<std::string> etc_files()
	{
		std::vector<std::string> names;
		DIR *d = opendir((root + "/etc").c_str());
		while (struct dirent *e = readdir(d))
			if (e->d_name[0] != '.')
				names.push_back(e->d_name);
		closedir(d);
		std::sort(names.begin(), names.end());
		return names;
	}
};

// Bytes 1 to 255 only, since a NUL cannot pass through a C string. An escape is at most a
// backslash and three octal digits, hence the limit of 4.
TEST(Escape, EveryByteRoundTrips)
{
	std::string all;
	for (int c = 1; c <= 0xff; c++)
		all += (char)c;
	std::string e = escaped(all);
	// Nothing that ends a field or a line survives raw.
	EXPECT_EQ(e.find('='), std::string::npos);
	EXPECT_EQ(e.find('\n'), std::string::npos);
	EXPECT_EQ(e.find('#'), std::string::npos);
	EXPECT_EQ(unescaped(e), all);
	for (int c = 1; c <= 0xff; c++) {
		std::string one(1, (char)c);
		EXPECT_EQ(unescaped(escaped(one)), one) << "byte " << c;
		EXPECT_LE(escaped(one).size(), 4u);
	}
}

// Space, '=' and '#' and bytes outside printable ASCII become three octal digits. Control bytes
// with a C name and the quotes and backslash get their letter form. Other printable bytes stay as
// they are.
TEST(Escape, ExactBytes)
{
	struct {
		const char *in;
		const char *out;
	} cases[] = {
		{" ", "\\040"},
		{"=", "\\075"},
		{"#", "\\043"},
		{"\t", "\\t"},
		{"\n", "\\n"},
		{"\xe9", "\\351"},
		{"\x07", "\\a"},
		{"\b", "\\b"},
		{"\v", "\\v"},
		{"\f", "\\f"},
		{"\r", "\\r"},
		{"\"", "\\\""},
		{"'", "\\'"},
		{"\\", "\\\\"},
		{"\xff", "\\377"},
		{"\x7f", "\\177"},
		{"\x01", "\\001"},
		{"!~Az09_", "!~Az09_"},
		{"a b=c", "a\\040b\\075c"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(escaped(c.in), c.out) << "input " << c.in;
}

// A trailing backslash is dropped. Octal takes at most three digits: "\1234" is 0123 ('S') then
// '4'. "\777" keeps the low byte, 0xff. An unknown escape yields its letter. A decoded NUL ends
// the text, so "\08" gives "".
TEST(Escape, Unescape)
{
	struct {
		const char *in;
		std::string out;
	} cases[] = {
		{"abc\\", "abc"},
		{"\\101", "A"},
		{"\\7x", "\x07x"},
		{"\\1234", "S4"},
		{"\\777", "\xff"},
		{"\\q", "q"},
		{"\\#\\=\\\"\\'\\\\", "#=\"'\\"},
		{"a\\000b", "a"},
		{"\\a\\b\\f\\n\\r\\t\\v", "\a\b\f\n\r\t\v"},
		{"\\08", ""},
		{"plain", "plain"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(unescaped(c.in), c.out) << "input " << c.in;
}

// Only '*' is wild, and a backslash makes the next byte literal, except at the end where it stands
// for itself. Matching is case-sensitive and must cover the whole key. is_wildcarded counts an
// escaped star too.
TEST(Match, Table)
{
	struct {
		const char *pattern;
		const char *key;
		int match;
	} cases[] = {
		{"sys_*", "sys_", 1},  {"sys_*", "sys_a_b", 1},
		{"sys_*", "sy", 0},    {"*_0", "a_0", 1},
		{"*_0", "a_00", 0},    {"a\\*", "a*", 1},
		{"a\\*", "ab", 0},     {"**", "anything", 1},
		{"**", "", 1},         {"", "a", 0},
		{"", "", 1},           {"a\\", "a\\", 1},
		{"a\\\\b", "a\\b", 1}, {"A", "a", 0},
		{"*=1", "k=1", 1},     {"*a*b", "xaybzb", 1},
		{"*a*b", "xaybz", 0},  {"a*b*c", "abc", 1},
		{"a*\\*", "ab*", 1},   {"a*\\*", "ab", 0},
		{"abc", "abcd", 0},
	};
	for (const auto &c : cases)
		EXPECT_EQ(match_wildcard(c.pattern, c.key), c.match) << c.pattern << " ~ " << c.key;
	EXPECT_EQ(is_wildcarded("a\\*"), 1);
	EXPECT_EQ(is_wildcarded("abc"), 0);
}

TEST(Match, PathologicalPatternIsFast)
{
	// Thirty "*a" and then "*b" over 4000 'a' bytes: plain backtracking would take too long for
	// the 2 s bound on both calls.
	std::string key(4000, 'a');
	std::string pattern;
	for (int i = 0; i < 30; i++)
		pattern += "*a";
	pattern += "*b";
	auto t0 = std::chrono::steady_clock::now();
	EXPECT_EQ(match_wildcard(pattern.c_str(), key.c_str()), 0);
	key += 'b';
	EXPECT_EQ(match_wildcard(pattern.c_str(), key.c_str()), 1);
	auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
			  std::chrono::steady_clock::now() - t0)
			  .count();
	EXPECT_LT(ms, 2000);
}

// The header must be exactly "VST\n". The end line is optional, but once it is there nothing after
// it is read, and it needs its newline. An empty line or an empty key fails the load while keeping
// the lines before it. An empty value is allowed.
TEST_F(Vst, HeaderAndEndLine)
{
	struct {
		const char *text;
		int ok;
		int count;
	} cases[] = {
		{"VST\nVST END\n", 1, 0},
		{"VSTanything\na=1\nVST END\n", 0, 0}, // the header is the whole line
		{"VST\r\na=1\nVST END\n", 0, 0},
		{"VST", 0, 0},
		{"vst\na=1\nVST END\n", 0, 0},
		{"", 0, 0},
		{"VST\na=1\nb=2\n", 1, 2},            // no end line
		{"VST\na=1\nVST END\nb=2\n", 1, 1},   // nothing after the end line
		{"VST\na=1\nVST END", 0, 1},          // end line needs its newline
		{"VST\na=1\n\nb=2\nVST END\n", 0, 1}, // empty line
		{"VST\na=1\n=b\nVST END\n", 0, 1},    // empty key
		{"VST\na\\=b=c\nk=\nVST END\n", 1, 2},
	};
	for (const auto &c : cases) {
		load(c.text);
		EXPECT_EQ(db_read(), c.ok) << c.text;
		EXPECT_EQ(db_lines_count, c.count) << c.text;
	}
	load("VST\na\\=b=c\nk=\nVST END\n");
	ASSERT_EQ(db_read(), 1);
	EXPECT_STREQ(db_lines[0].key, "a=b");
	EXPECT_STREQ(db_lines[0].value, "c");
	EXPECT_STREQ(db_lines[1].value, "");
}

// After a failed read the lines before the bad one stay in the table, but db_set, commit and
// createdb("") are all refused, so the file keeps its text and no backup appears.
TEST_F(Vst, FailedLoadChangesNothing)
{
	const std::string text = "VST\na=1\nbroken\nz=26\nVST END\n";
	load(text);
	EXPECT_EQ(db_read(), 0);
	EXPECT_EQ(db_lines_count, 1);
	// A second try must not read on past the bad line.
	EXPECT_EQ(db_read(), 0);
	EXPECT_EQ(db_lines_count, 1);
	EXPECT_EQ(db_set("b", "2"), 0);
	EXPECT_EQ(db_write(1), 0);
	EXPECT_EQ(createdb(""), 0);
	EXPECT_EQ(read_file(db), text);
	EXPECT_EQ(access((root + "/etc/vst.res").c_str(), F_OK), -1);
}

// Keys are written in byte order, so "B" comes before "a" and "a_10" before "a_2". db_set returns
// 1 for an update as well. The byte 0x07 is written as "\a".
TEST_F(Vst, WriteSortsAndEscapes)
{
	load("VST\nVST END\n");
	for (const char *k : {"a_2", "a", "B", "a_10", "a_0", "x y"})
		ASSERT_EQ(db_set(k, "v"), 1);
	ASSERT_EQ(db_set("x y", "tab\there\x07"), 1);
	ASSERT_EQ(db_write(0), 1);
	EXPECT_EQ(read_file(db),
		  "VST\nB=v\na=v\na_0=v\na_10=v\na_2=v\nx\\040y=tab\\there\\a\nVST END\n");
	// Not a commit: no backup, no digest.
	EXPECT_EQ(etc_files(), std::vector<std::string>{"vst"});
}

// A commit copies the previous file to vst.res, writes 32 hex digits and a newline to vst.md5, and
// keeps the file's mode. On the next commit the old digest moves to vst.res.md5.
TEST_F(Vst, CommitKeepsBackupDigestAndMode)
{
	load("VST\nold=1\nVST END\n");
	ASSERT_EQ(chmod(db.c_str(), 0640), 0);
	ASSERT_EQ(db_set("new", "2"), 1);
	ASSERT_EQ(db_write(1), 1);
	EXPECT_EQ(read_file(root + "/etc/vst.res"), "VST\nold=1\nVST END\n");
	EXPECT_EQ(read_file(db), "VST\nnew=2\nold=1\nVST END\n");
	EXPECT_EQ(read_file(db + ".md5").size(), 33u);
	struct stat st;
	ASSERT_EQ(stat(db.c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0640u);

	std::string first_md5 = read_file(db + ".md5");
	ASSERT_EQ(db_set("third", "3"), 1);
	ASSERT_EQ(db_write(1), 1);
	EXPECT_EQ(read_file(root + "/etc/vst.res"), "VST\nnew=2\nold=1\nVST END\n");
	EXPECT_EQ(read_file(root + "/etc/vst.res.md5"), first_md5);
	EXPECT_NE(read_file(db + ".md5"), first_md5);
	// No temporary file is left beside the database.
	EXPECT_EQ(etc_files(),
		  (std::vector<std::string>{"vst", "vst.md5", "vst.res", "vst.res.md5"}));
}

TEST_F(Vst, DigestIsMd5OfFile)
{
	load("VST\nVST END\n");
	ASSERT_EQ(db_set("k", "v"), 1);
	ASSERT_EQ(db_write(1), 1);
	// md5 of "VST\nk=v\nVST END\n"
	std::string cmd = "md5sum < '" + db + "' | cut -c1-32 > '" + root + "/sum'";
	ASSERT_EQ(system(cmd.c_str()), 0);
	EXPECT_EQ(read_file(db + ".md5"), read_file(root + "/sum"));
}

// After a commit the open db_file is the file the name now points to, so the second commit builds
// on the first.
TEST_F(Vst, CommitStaysWithTheLockedFile)
{
	load("VST\nVST END\n");
	ASSERT_EQ(db_set("a", "1"), 1);
	ASSERT_EQ(db_write(1), 1);
	// The open stream is the file the name now shows.
	struct stat a, b;
	ASSERT_EQ(fstat(fileno(db_file), &a), 0);
	ASSERT_EQ(stat(db.c_str(), &b), 0);
	EXPECT_EQ(a.st_ino, b.st_ino);
	ASSERT_EQ(db_set("b", "2"), 1);
	ASSERT_EQ(db_write(1), 1);
	EXPECT_EQ(read_file(db), "VST\na=1\nb=2\nVST END\n");
}

// The link stays a link and its target gets the new text, while the backup is made beside the link
// in etc.
TEST_F(Vst, CommitThroughSymbolicLink)
{
	ASSERT_EQ(mkdir((root + "/flash").c_str(), 0755), 0);
	std::string real = root + "/flash/vst";
	write_file(real, "VST\nVST END\n");
	ASSERT_EQ(symlink(real.c_str(), db.c_str()), 0);
	reset();
	set_dbfilename(db.c_str());
	ASSERT_EQ(db_set("k", "v"), 1);
	ASSERT_EQ(db_write(1), 1);
	struct stat st;
	ASSERT_EQ(lstat(db.c_str(), &st), 0);
	EXPECT_TRUE(S_ISLNK(st.st_mode));
	EXPECT_EQ(read_file(real), "VST\nk=v\nVST END\n");
	EXPECT_EQ(read_file(root + "/etc/vst.res"), "VST\nVST END\n");
}

// MAX_LINES entries with 200-byte values make a file of over 320 KiB, which must load back whole.
TEST_F(Vst, BigTableWritesWhole)
{
	load("VST\nVST END\n");
	std::string value(200, 'x');
	for (int i = 0; i < MAX_LINES; i++)
		ASSERT_EQ(db_set(("key_" + std::to_string(i)).c_str(), value.c_str()), 1);
	ASSERT_EQ(db_write(1), 1);
	EXPECT_GT(read_file(db).size(), 32768u * 10);
	reset();
	set_dbfilename(db.c_str());
	ASSERT_EQ(db_read(), 1);
	EXPECT_EQ(db_lines_count, MAX_LINES);
	EXPECT_STREQ(db_lines[MAX_LINES - 1].value, value.c_str());
}

// 9000 bytes of 0x01 escape to 36000 bytes, longer than the reader takes, so the commit is refused
// and the directory is left unchanged.
TEST_F(Vst, LineTooLongToReadBackIsRefused)
{
	const std::string text = "VST\na=1\nVST END\n";
	load(text);
	ASSERT_EQ(db_read(), 1);
	std::string value(9000, '\x01'); // 36000 bytes escaped
	ASSERT_EQ(db_set("big", value.c_str()), 1);
	EXPECT_EQ(db_write(1), 0);
	EXPECT_EQ(read_file(db), text);
	EXPECT_EQ(etc_files(), std::vector<std::string>{"vst"});

	// And a hand-made line longer than the reader takes stops the load.
	load("VST\nk=" + std::string(40000, 'x') + "\nz=1\nVST END\n");
	// The overlong line is the first entry, so the failed load keeps no lines.
	EXPECT_EQ(db_read(), 0);
	EXPECT_EQ(db_lines_count, 0);
	// A last line that just fills the reader, without newline, is whole.
	load("VST\nk=" + std::string(VST_LINE_MAX - 2, 'x'));
	EXPECT_EQ(db_read(), 1);
	ASSERT_EQ(db_lines_count, 1);
	EXPECT_EQ(strlen(db_lines[0].value), (size_t)VST_LINE_MAX - 2);
}

TEST_F(Vst, UnwritableBackupLeavesFileAsItWas)
{
	const std::string text = "VST\na=1\nVST END\n";
	load(text);
	// A directory where the backup must go makes the commit fail before the database or its digest
	// is touched.
	ASSERT_EQ(mkdir((root + "/etc/vst.res").c_str(), 0755), 0);
	ASSERT_EQ(db_set("b", "2"), 1);
	EXPECT_EQ(db_write(1), 0);
	EXPECT_EQ(read_file(db), text);
	EXPECT_EQ(access((db + ".md5").c_str(), F_OK), -1);
}

// Without VST, root gets the file under KX_ROOT's etc and other users get HOME/.vst. A set VST is
// taken as it is, even when empty, and then open fails. A 300-byte name is refused with no
// fallback.
TEST_F(Vst, FileChoice)
{
	reset();
	setenv("HOME", root.c_str(), 1);
	EXPECT_EQ(std::string(get_dbfilename()),
		  getuid() == 0 ? root + "/etc/vst" : root + "/.vst");
	reset();
	setenv("VST", "/some/where", 1);
	EXPECT_STREQ(get_dbfilename(), "/some/where");
	reset();
	setenv("VST", "", 1);
	EXPECT_STREQ(get_dbfilename(), "");
	EXPECT_EQ(db_open(), 0);
	unsetenv("VST");
	reset();
	EXPECT_STREQ(set_dbfilename("/x/y"), "/x/y");
	EXPECT_STREQ(get_dbfilename(), "/x/y");
	// Too long: refused, and no other file is taken instead.
	reset();
	std::string longname(300, 'n');
	set_dbfilename(longname.c_str());
	EXPECT_EQ(db_open(), 0);
	EXPECT_EQ(db_read(), 0);
}

// vst_appget returns the match count and gives the first match's value. With no match it returns
// 0, gives "" only while out is still unset and otherwise leaves out alone. Long values are cut to
// VST_APPGET_BUF_SIZE-1.
TEST_F(Vst, Appget)
{
	load("VST\na_1=first\na_2=second\nlong=" + std::string(600, 'L') + "\nVST END\n");
	char *out = nullptr;
	EXPECT_EQ(vst_appget("nothing", &out), 0);
	ASSERT_NE(out, nullptr);
	EXPECT_STREQ(out, "");
	EXPECT_EQ(vst_appget("a_*", &out), 2);
	EXPECT_STREQ(out, "first");
	EXPECT_EQ(vst_appget("none*", &out), 0);
	EXPECT_STREQ(out, "first");
	EXPECT_EQ(vst_appget("long", &out), 1);
	EXPECT_EQ(strlen(out), (size_t)VST_APPGET_BUF_SIZE - 1);
	// After db_close the table answers from memory.
	db_close();
	write_file(db, "VST\nVST END\n");
	EXPECT_EQ(vst_appget("a_2", &out), 1);
	EXPECT_STREQ(out, "second");
}

// list_getnextindex returns the first missing index: L_0 and L_1 exist, so 2, and none gives 0.
// find_key takes '*' literally. Deleting shifts later entries down, and an index out of range
// returns 0.
TEST_F(Vst, TableOperations)
{
	load("VST\nL_0=a\nL_1=b\nL_3=d\nVST END\n");
	ASSERT_EQ(db_read(), 1);
	EXPECT_EQ(list_getnextindex("L_"), 2);
	EXPECT_EQ(list_getnextindex("M_"), 0);
	EXPECT_EQ(find_key("L_*"), -1);
	EXPECT_EQ(db_del_index(0), 1);
	EXPECT_STREQ(db_lines[0].key, "L_1");
	EXPECT_STREQ(db_lines[1].key, "L_3");
	EXPECT_EQ(db_del_index(2), 0);
	EXPECT_EQ(db_set_index(5, nullptr, (char *)"x", 1), 0);

	reset();
	for (int i = 0; i < MAX_LINES; i++)
		ASSERT_EQ(db_add((char *)("k" + std::to_string(i)).c_str(), (char *)"v", 1), 1);
	EXPECT_EQ(db_add((char *)"one", (char *)"more", 1), 0);
	EXPECT_EQ(db_lines_count, MAX_LINES);
	// With the table full, db_add fails and list_getnextindex returns -1.
	EXPECT_EQ(list_getnextindex("k"), -1);
}

TEST_F(Vst, TooManyLinesInFile)
{
	std::string text = "VST\n";
	for (int i = 0; i <= MAX_LINES; i++)
		text += "k" + std::to_string(i) + "=v\n";
	text += "VST END\n";
	load(text);
	// MAX_LINES+1 lines fail the load with the first MAX_LINES kept, and db_set is then refused
	// even for a key that is in the table.
	EXPECT_EQ(db_read(), 0);
	EXPECT_EQ(db_lines_count, MAX_LINES);
	EXPECT_EQ(db_set("k0", "w"), 0);
}

TEST_F(Vst, CommitSweepsNewFilesOfKilledRuns)
{
	load("VST\na=1\nVST END\n");
	for (const char *f : {"vst.tmp-Ab12cd", "vst.res.tmp-Zz99zz", "vst.res.md5.tmp-a1b2c3",
			      "vst.backup", "vst.tmp-toolong7", "vst.tmp-a.b-c~", "vst.tmp-Live00"})
		write_file(root + "/etc/" + f, "x");
	// One whose writer still runs: it holds its lock.
	int live = open((root + "/etc/vst.tmp-Live00").c_str(), O_RDONLY);
	ASSERT_GE(live, 0);
	// The exclusive lock is taken by the test process itself and kept until after the commit.
	ASSERT_EQ(flock(live, LOCK_EX), 0);
	ASSERT_EQ(db_set("b", "2"), 1);
	ASSERT_EQ(db_write(1), 1);
	close(live);
	EXPECT_EQ(etc_files(), (std::vector<std::string>{"vst", "vst.backup", "vst.md5", "vst.res",
							 "vst.tmp-Live00", "vst.tmp-a.b-c~",
							 "vst.tmp-toolong7"}));
}

TEST_F(Vst, DigestRepairedAfterCutCommit)
{
	const std::string text = "VST\na=1\nVST END\n";
	const std::string wrong = std::string(32, '0') + "\n";
	load(text);
	write_file(db + ".md5", wrong);
	// Without a pending digest nothing was cut: the digest is left alone.
	ASSERT_EQ(db_open(), 1);
	EXPECT_EQ(read_file(db + ".md5"), wrong);
	reset();
	set_dbfilename(db.c_str());
	// A .md5.new makes the next read rewrite vst.md5 from the file and remove the .new file.
	write_file(db + ".md5.new", "half");
	ASSERT_EQ(db_read(), 1);
	std::string cmd = "md5sum < '" + db + "' | cut -c1-32 > '" + root + "/sum'";
	ASSERT_EQ(system(cmd.c_str()), 0);
	EXPECT_EQ(read_file(db + ".md5"), read_file(root + "/sum"));
	EXPECT_EQ(access((db + ".md5.new").c_str(), F_OK), -1);
	// The load after the repair reads the whole file.
	EXPECT_EQ(db_lines_count, 1);
}

// Counts the entries of /proc/self/fd; only the difference between two calls is used.
int open_fds()
{
	int n = 0;
	DIR *d = opendir("/proc/self/fd");
	while (readdir(d))
		n++;
	closedir(d);
	return n;
}

// A kill between the renames of the backup pair: the run that repairs the
// database's digest makes the pair agree too, keeping its mode.
TEST_F(Vst, BackupPairRepairedAfterCutCommit)
{
	const std::string res = root + "/etc/vst.res";
	load("VST\na=1\nVST END\n");
	write_file(res, "VST\nold=1\nVST END\n");
	write_file(res + ".md5", std::string(32, '0') + "\n");
	ASSERT_EQ(chmod((res + ".md5").c_str(), 0604), 0);
	write_file(db + ".md5.new", "half");
	// Counted before the repair, so every descriptor opened by the repair must be closed again by
	// db_close.
	int fds = open_fds();
	ASSERT_EQ(db_read(), 1);
	db_close();
	EXPECT_EQ(open_fds(), fds);
	std::string cmd = "md5sum < '" + res + "' | cut -c1-32 > '" + root + "/sum'";
	ASSERT_EQ(system(cmd.c_str()), 0);
	EXPECT_EQ(read_file(res + ".md5"), read_file(root + "/sum"));
	struct stat st;
	ASSERT_EQ(stat((res + ".md5").c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0604u);
	EXPECT_EQ(etc_files(),
		  (std::vector<std::string>{"vst", "vst.md5", "vst.res", "vst.res.md5"}));
}

// createdb("") empties only the table, and the file stays as it was until a commit, which backs up
// the old text. createdb with a new path writes an empty database to it at once.
TEST_F(Vst, CreateEmptiesOnlyTheTable)
{
	const std::string text = "VST\na=1\nVST END\n";
	load(text);
	ASSERT_EQ(createdb(""), 1);
	EXPECT_EQ(db_lines_count, 0);
	EXPECT_EQ(find_key("a"), -1);
	EXPECT_EQ(read_file(db), text);
	ASSERT_EQ(db_set("n", "1"), 1);
	ASSERT_EQ(db_write(1), 1);
	EXPECT_EQ(read_file(db), "VST\nn=1\nVST END\n");
	EXPECT_EQ(read_file(root + "/etc/vst.res"), text);
	// A new file holds an empty database at once.
	reset();
	std::string fresh = root + "/etc/fresh";
	ASSERT_EQ(createdb(fresh.c_str()), 1);
	EXPECT_EQ(read_file(fresh), "VST\nVST END\n");
}

} // namespace
