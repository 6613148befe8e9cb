// Fuzz target: any bytes as a database file, and as a pattern and key.
// A loaded table must write a text that loads back to the same table.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "vst_int.h"

static std::vector<std::pair<std::string, std::string>> table(void)
{
	std::vector<std::pair<std::string, std::string>> t;
	for (int i = 0; i < db_lines_count; i++)
		t.emplace_back(db_lines[i].key, db_lines[i].value);
	return t;
}

// The matcher by another road: a table over pattern tokens and key tails.
static int table_match(const std::string &pattern, const std::string &key)
{
	std::vector<int> tok; // -1 for a star, else the byte
	for (size_t i = 0; i < pattern.size(); i++) {
		if (pattern[i] == '*')
			tok.push_back(-1);
		else if (pattern[i] == '\\' && i + 1 < pattern.size())
			tok.push_back((unsigned char)pattern[++i]);
		else
			tok.push_back((unsigned char)pattern[i]);
	}
	size_t n = tok.size(), m = key.size();
	// ok[i][j]: tokens from i match the key from j.
	std::vector<std::vector<char>> ok(n + 1, std::vector<char>(m + 1, 0));
	ok[n][m] = 1;
	for (size_t i = n; i-- > 0;) {
		for (size_t j = m + 1; j-- > 0;) {
			if (tok[i] == -1)
				ok[i][j] = ok[i + 1][j] || (j < m && ok[i][j + 1]);
			else
				ok[i][j] = j < m && (unsigned char)key[j] == tok[i] &&
					   ok[i + 1][j + 1];
		}
	}
	return ok[0][0];
}

static void fresh(void)
{
	db_table_clear();
	vstinit();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	// Pattern and key: split at the first zero byte.
	std::string all((const char *)data, size);
	size_t z = all.find('\0');
	if (z != std::string::npos) {
		std::string pattern = all.substr(0, z);
		std::string key = all.substr(z + 1);
		key = key.substr(0, key.find('\0'));
		if (pattern.size() <= 512 && key.size() <= 512 &&
		    match_wildcard(pattern.c_str(), key.c_str()) != table_match(pattern, key))
			abort();
	}

	fresh();
	FILE *in = fmemopen((void *)data, size, "r");
	if (!in)
		return 0;
	int ended;
	int ok = db_load(in, &ended);
	fclose(in);
	if (!ok) {
		fresh();
		return 0;
	}
	std::string text;
	if (db_text(text)) {
		auto before = table();
		fresh();
		FILE *again = fmemopen(&text[0], text.size(), "r");
		// What the store writes is a whole database, end line included.
		if (!db_load(again, &ended) || !ended || table() != before)
			abort();
		fclose(again);
	}
	fresh();
	return 0;
}
