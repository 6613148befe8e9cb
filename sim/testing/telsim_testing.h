/* Test helper: run a telephony simulator for a test.
 *
 * Target kx_telsim_testing.  Typical use:
 *
 *   telsim_t sim;
 *   ASSERT_EQ(0, telsim_start(&sim, {"--board", "3:s-s-"}));
 *   ... code under test opens sysroot paths (/dev/qvatab, /dev/vin10 ...)
 *   std::vector<telsim_log_entry> log = telsim_log(&sim);
 *   std::string js = telsim_state(&sim, 8);          // port 8 as JSON
 *   EXPECT_EQ(1, telsim_json_int(js, "ring"));
 *   telsim_cmd(&sim, "offhook 8");                   // any control command
 *   telsim_stop(&sim);                                // also done by ~telsim_t
 *
 * KX_ROOT: sysroot reads it once per process, so every simulator of a test
 * process runs under the same root, telsim_root(): the KX_ROOT already set,
 * or a fresh temporary directory that is made, put into KX_ROOT and removed
 * at exit.  Simulators of one process run one after the other (each removes
 * its nodes when stopped); call telsim_start before the code under test
 * resolves its first path.
 *
 * The simulator binary is the one of this build (KX_TELSIM in the
 * environment overrides it).  The control commands, the request log format
 * and the port JSON are described in sim/README.md.
 */
#ifndef KX_TELSIM_TESTING_H
#define KX_TELSIM_TESTING_H

#include <sys/types.h>

#include <string>
#include <vector>

struct telsim_t {
	pid_t pid = -1;
	std::string root;
	std::string ctl; /* control socket path */
	int fd = -1;     /* control connection */
	std::string pending;
	std::string last_error; /* text of the last ERR */
	~telsim_t();
};

/* One request log line: "SEQ NODE NAME 0xNUMBER ARG RESULT ERRNO". */
struct telsim_log_entry {
	unsigned long long seq;
	std::string node; /* "qvatab", "vin10", ... */
	std::string name; /* request name, "open", "close" or "unknown" */
	unsigned long request;
	std::string arg; /* "v:<value>", "x:<hex>[+len...]" or "-" */
	int result;
	int err;
	std::string line;
};

/* The process-wide KX_ROOT of the simulated router. */
const char *telsim_root(void);
/* Starts a simulator with these arguments (--board ..., --missing ...)
 * and waits until it answers.  0, or -1 with a message on stderr. */
int telsim_start(telsim_t *t, const std::vector<std::string> &args);
/* SIGTERM and wait; the exit status, or -1. */
int telsim_stop(telsim_t *t);
/* One control command: 0 on OK (data lines in *out), -1 on ERR. */
int telsim_cmd(telsim_t *t, const std::string &cmd, std::string *out = nullptr);
/* The port's JSON line ("" when there is no such port). */
std::string telsim_state(telsim_t *t, int port);
/* The chip's JSON line (chip number from 1). */
std::string telsim_chip(telsim_t *t, int chip);
/* The request log, oldest first; telsim_log_clear empties it. */
std::vector<telsim_log_entry> telsim_log(telsim_t *t);
int telsim_log_clear(telsim_t *t);
/* Only the entries with this node, or with this name (empty: any). */
std::vector<telsim_log_entry> telsim_log_filter(const std::vector<telsim_log_entry> &log,
						const std::string &node, const std::string &name);
/* Waits up to ms milliseconds until no node is held open (a close reaches
 * the simulator a moment after devio_close returns); 0, or -1 on time-out. */
int telsim_wait_closed(telsim_t *t, int ms);
/* Waits up to ms milliseconds until the port's JSON holds "key":value. */
int telsim_wait_int(telsim_t *t, int port, const char *key, long long value, int ms);

/* Minimal readers for the simulator's JSON: the first "key": in the text
 * (nested objects included), as integer (or `dflt` when missing or not a
 * number), string, or raw value text. */
long long telsim_json_int(const std::string &json, const char *key, long long dflt = -999999);
std::string telsim_json_str(const std::string &json, const char *key);
std::string telsim_json_raw(const std::string &json, const char *key);
/* The "x:" record bytes of a log entry, decoded. */
std::vector<unsigned char> telsim_arg_bytes(const telsim_log_entry &e);
/* The "v:" value of a log entry, or -1. */
long long telsim_arg_value(const telsim_log_entry &e);

#endif
