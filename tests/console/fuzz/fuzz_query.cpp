// QUERY_STRING and command-line words through termweb's parsing and the
// request it builds.
#include "termweb.h"

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::string q((const char *)data, size);
	q = q.c_str(); // an environment variable ends at its first NUL
	tw_cmd cmd;
	char req[TW_REQ_MAX + 64];
	if (tw_parse_query(q.c_str(), &cmd) == TW_OK) {
		if (strlen(cmd.data) > TW_DATA_MAX)
			__builtin_trap();
		if (tw_build_request(&cmd, 4096, req, sizeof(req)) < 0)
			__builtin_trap();
	}

	// the same bytes as argv words split at spaces
	std::vector<std::string> words{"termweb"};
	size_t start = 0;
	while (start <= q.size() && words.size() < 6) {
		size_t end = q.find(' ', start);
		if (end == std::string::npos)
			end = q.size();
		words.push_back(q.substr(start, end - start));
		start = end + 1;
	}
	std::vector<char *> argv;
	for (auto &w : words)
		argv.push_back(&w[0]);
	argv.push_back(nullptr);
	if (tw_parse_args((int)words.size(), argv.data(), &cmd) == TW_OK) {
		if (tw_build_request(&cmd, 1, req, sizeof(req)) < 0)
			__builtin_trap();
	}
	return 0;
}
