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
		match_wildcard(pattern.c_str(), key.c_str());
	}

	fresh();
	FILE *in = fmemopen((void *)data, size, "r");
	if (!in)
		return 0;
	int ok = db_load(in);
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
		if (!db_load(again) || table() != before)
			abort();
		fclose(again);
	}
	fresh();
	return 0;
}
