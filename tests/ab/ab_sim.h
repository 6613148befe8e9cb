/* Test bed of the board library tests: one simulated router (the
 * telephony simulator) under this test process's KX_ROOT, its control
 * interface, request log and port state. */
#ifndef KX_TESTS_AB_SIM_H
#define KX_TESTS_AB_SIM_H

#include <sys/types.h>

#include <string>
#include <vector>

/* One request log line: "<seq> <node> <name> 0x<req> <arg> <result> <err>". */
struct sim_req {
	std::string node; /* "qvatab", "vin10", ... */
	std::string name; /* request name, "open" or "close" */
	unsigned long req;
	std::string arg; /* "v:<value>", "x:<hex>[+len...]" or "-" */
	int result;
	int err;
};

/* The process-wide router root (a fresh temporary directory, KX_ROOT). */
const std::string &sim_root();
/* Makes the next sim_root() a fresh one, for a forked test of the test
 * bed; the old root stays as it is. */
void sim_root_reset();

class SimRouter {
public:
	SimRouter() = default;
	~SimRouter() { stop(); }
	SimRouter(const SimRouter &) = delete;
	SimRouter &operator=(const SimRouter &) = delete;

	/* Starts the simulator with its options ("--board", "2:s-s-", ...);
	 * waits until its control interface answers. */
	bool start(const std::vector<std::string> &args);
	void stop();

	/* One control command; the data lines, ok false after "ERR". */
	std::string cmd(const std::string &line, bool *ok = nullptr);

	std::vector<sim_req> log();
	void log_clear() { cmd("log clear"); }
	/* Requests only, without the opens and closes. */
	std::vector<sim_req> requests();

	std::string state(int port) { return cmd("state " + std::to_string(port)); }
	std::string chip(int num) { return cmd("chip " + std::to_string(num)); }

	/* Waits until no node is held open (closes reach the simulator
	 * asynchronously); false after the time-out. */
	bool all_closed(int timeout_ms = 5000);

	pid_t pid() const { return pid_; }

private:
	pid_t pid_ = -1;
	int fd_ = -1;
};

/* Value of a number field in a flat JSON text (first match); `dflt` when
 * absent. */
long long json_num(const std::string &json, const std::string &key, long long dflt = -999999);
/* The raw text of a field's value (object, array, string with quotes). */
std::string json_raw(const std::string &json, const std::string &key);

/* Hex text of a record, as the log shows it. */
std::string hex_of(const void *p, size_t n);

#endif
