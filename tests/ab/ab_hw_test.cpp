/* Hardware bring-up against a simulated router.  Each bring-up runs in a
 * child process: its counters and first board count are process-wide. */
#include <gtest/gtest.h>

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <fcntl.h>
#include <dirent.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "ab.h"
#include "ab_sim.h"
#include "tapi.h"

namespace {

typedef std::vector<std::string> reqv;

struct hw_result {
	int rc = -100;
	int idx = 0;
	int extra = 0;
	int fds_left = 0; /* descriptors the bring-up left open */
	int leaked = 0;   /* the sanitizer found memory lost */
	std::string text;
};

/* the leak check of the sanitizer build, run before the child's _exit */
extern "C" int __lsan_do_recoverable_leak_check(void) __attribute__((weak));

int fd_count()
{
	DIR *d = opendir("/proc/self/fd");
	int n = 0;
	if (!d)
		return -1;
	while (readdir(d))
		n++;
	closedir(d);
	return n;
}

/* In a bring-up child, a buffer the bring-up reads into and the stack
 * that what it calls after opening a node will use are filled with '7'
 * first (a digit, and not 0): a buffer or a record it leaves partly unset
 * shows that, where it would otherwise hold whatever was there.  Both are
 * wrapped at link time. */
bool g_fill;

} // namespace

extern "C" ssize_t __real_read(int fd, void *buf, size_t count);
extern "C" int __real_devio_open(const char *path, int flags);

extern "C" ssize_t __wrap_read(int fd, void *buf, size_t count)
{
	if (g_fill)
		memset(buf, '7', count);
	return __real_read(fd, buf, count);
}

extern "C" int __wrap_devio_open(const char *path, int flags)
{
	if (g_fill) {
		volatile unsigned char pad[16 * 1024];
		for (size_t i = 0; i < sizeof(pad); i++)
			pad[i] = '7';
	}
	return __real_devio_open(path, flags);
}

namespace {

/* Runs `fn` in a child and brings back the result and the error report. */
template <typename F> hw_result in_child(F fn, pid_t *child = nullptr)
{
	int p[2];
	hw_result r;
	if (pipe(p) != 0)
		return r;
	pid_t pid = fork();
	if (pid == 0) {
		close(p[0]);
		ab_err_idx = 0;
		ab_err_extra = 0;
		ab_err_str[0] = '\0';
		int fds = fd_count();
		g_fill = true;
		int rc = fn();
		g_fill = false;
		fds = fd_count() - fds;
		/* a firmware file read more than once loses its first buffer */
		int leaked =
			__lsan_do_recoverable_leak_check ? __lsan_do_recoverable_leak_check() : 0;
		char buf[512];
		int n = snprintf(buf, sizeof(buf), "%d %d %d %d %d %s", rc, ab_err_idx,
				 ab_err_extra, fds, leaked != 0, ab_err_str);
		if (write(p[1], buf, (size_t)n) != n)
			_exit(2);
		_exit(0);
	}
	close(p[1]);
	if (child)
		*child = pid;
	std::string out;
	char b[256];
	ssize_t n;
	while ((n = read(p[0], b, sizeof(b))) > 0)
		out.append(b, (size_t)n);
	close(p[0]);
	waitpid(pid, nullptr, 0);
	int used = 0;
	if (sscanf(out.c_str(), "%d %d %d %d %d %n", &r.rc, &r.idx, &r.extra, &r.fds_left,
		   &r.leaked, &used) >= 5)
		r.text = out.substr((size_t)used);
	/* every path closes the nodes and files it opened */
	EXPECT_EQ(r.fds_left, 0) << "descriptors left open: " << r.text;
	EXPECT_EQ(r.leaked, 0) << "memory lost, see the leak report above";
	return r;
}

class Hw : public ::testing::Test {
protected:
	void SetUp() override
	{
		fwdir = sim_root() + "/lib/firmware";
		mkdir((sim_root() + "/lib").c_str(), 0755);
		mkdir(fwdir.c_str(), 0755);
		const char *files[] = {"pramfw.bin",      "dramfw.bin",      "cramfw_fxs.bin",
				       "cramfw_fxo.bin",  "cramfw_vfn4.bin", "cramfw_vfn2.bin",
				       "cramfw_vft4.bin", "cramfw_vft2.bin"};
		size_t len = 3000;
		for (const char *f : files)
			file(f, len += 100);
		memset(vf, 0, sizeof(vf));
	}

	void TearDown() override
	{
		for (const char *f :
		     {"pramfw.bin", "dramfw.bin", "cramfw_fxs.bin", "cramfw_fxo.bin",
		      "cramfw_vfn4.bin", "cramfw_vfn2.bin", "cramfw_vft4.bin", "cramfw_vft2.bin"})
			unlink((fwdir + "/" + f).c_str());
	}

	void file(const std::string &name, size_t len)
	{
		FILE *f = fopen((fwdir + "/" + name).c_str(), "wb");
		ASSERT_NE(f, nullptr);
		for (size_t i = 0; i < len; i++)
			fputc((int)((i * 13 + name.size()) & 0xFF), f);
		fclose(f);
	}

	void send(const std::string &line)
	{
		bool ok;
		std::string out = sim.cmd(line, &ok);
		ASSERT_TRUE(ok) << line << ": " << out;
	}

	hw_result run(int flags)
	{
		const int *types = vf;
		hw_result r = in_child([types, flags] { return ab_hardware_init(types, flags); });
		/* the child's closes reach the simulator on their own: the log
		 * is complete only once they are in */
		EXPECT_TRUE(sim.all_closed());
		return r;
	}

	/* "node name" of every logged line, opens and closes included */
	reqv lines()
	{
		reqv v;
		for (const sim_req &r : sim.log())
			v.push_back(r.node + " " + r.name);
		return v;
	}

	std::vector<sim_req> named(const std::string &name)
	{
		std::vector<sim_req> v;
		for (const sim_req &r : sim.log())
			if (r.name == name)
				v.push_back(r);
		return v;
	}

	SimRouter sim;
	std::string fwdir;
	int vf[32];
};

TEST_F(Hw, Flags7OnlyChecksAndWalks)
{
	ASSERT_TRUE(sim.start({"--board", "2:s---"}));
	hw_result r = run(7);
	EXPECT_EQ(r.rc, 0) << r.text;
	EXPECT_EQ(lines(), (reqv{"sh system", "qvatab open", "qvatab QVAB_GET_BOARDS_COUNT",
				 "qvatab QVAB_GET_BOARD_PARAMS", "qvatab close"}));
}

TEST_F(Hw, NoBoardOnTheBus)
{
	ASSERT_TRUE(sim.start({}));
	hw_result r = run(7);
	EXPECT_EQ(r.rc, -1);
	EXPECT_EQ(r.idx, 5);
	EXPECT_EQ(r.text, "voip_in_slots() ERROR : can`t find modules");
}

TEST_F(Hw, Flags1InitialisesFxsChips)
{
	ASSERT_TRUE(sim.start({"--board", "3:s-s-:irq=11:mem=0xd0030000"}));
	/* opens of the firmware files by the bring-up's process alone (the
	 * simulator reads them too, to name the blocks it receives) */
	int fan = fanotify_init(FAN_CLASS_NOTIF | FAN_NONBLOCK, O_RDONLY);
	if (fan < 0)
		GTEST_SKIP() << "fanotify needs root: " << strerror(errno);
	ASSERT_EQ(fanotify_mark(fan, FAN_MARK_ADD, FAN_OPEN | FAN_EVENT_ON_CHILD, AT_FDCWD,
				fwdir.c_str()),
		  0);

	pid_t child = -1;
	hw_result r = in_child([] { return ab_hardware_init(nullptr, 1); }, &child);
	EXPECT_EQ(r.rc, 0) << r.text;
	EXPECT_TRUE(sim.all_closed());

	std::map<std::string, int> opens;
	char buf[4096];
	ssize_t n;
	while ((n = read(fan, buf, sizeof(buf))) > 0) {
		struct fanotify_event_metadata *m = (struct fanotify_event_metadata *)buf;
		for (; FAN_EVENT_OK(m, n); m = FAN_EVENT_NEXT(m, n)) {
			if (m->fd < 0)
				continue;
			char link[64], path[512];
			snprintf(link, sizeof(link), "/proc/self/fd/%d", m->fd);
			ssize_t l = readlink(link, path, sizeof(path) - 1);
			if (l > 0 && m->pid == child) {
				path[l] = '\0';
				opens[strrchr(path, '/') + 1]++;
			}
			close(m->fd);
		}
	}
	close(fan);
	EXPECT_EQ(opens, (std::map<std::string, int>{
				 {"pramfw.bin", 1}, {"dramfw.bin", 1}, {"cramfw_fxs.bin", 1}}));

	/* no module or node work, one PCI check */
	EXPECT_EQ(named("system").size(), 1u);
	EXPECT_TRUE(named("mknod").empty());

	reqv chip1, chan11;
	for (const sim_req &r : sim.log()) {
		if (r.node == "vin10")
			chip1.push_back(r.name);
		if (r.node == "vin11")
			chan11.push_back(r.name);
	}
	EXPECT_EQ(chip1,
		  (reqv{"open", "FIO_VINETIC_DEV_RESET", "FIO_VINETIC_BASICDEV_INIT", "close"}));
	EXPECT_EQ(chan11, (reqv{"open", "IFX_TAPI_CH_INIT", "FIO_VINETIC_BBD_DOWNLOAD",
				"IFX_TAPI_LINE_TYPE_SET", "IFX_TAPI_MAP_DATA_ADD",
				"IFX_TAPI_SIG_DETECT_ENABLE", "IFX_TAPI_RING_CADENCE_HR_SET",
				"IFX_TAPI_SIG_DETECT_ENABLE", "close"}));

	/* chip 2 is the board's position 2: base address + 0x200; the
	 * board's interrupt for both, all 32 bits of each value */
	std::string c1 = sim.chip(1), c2 = sim.chip(2);
	EXPECT_EQ(json_num(c1, "access_mode"), 5) << c1;
	EXPECT_EQ(json_num(c1, "base_addr"), 0xd0030000LL) << c1;
	EXPECT_EQ(json_num(c2, "base_addr"), 0xd0030200LL) << c2;
	EXPECT_EQ(json_num(c1, "irq"), 11);
	EXPECT_EQ(json_num(c2, "irq"), 11);

	/* the channel holds the files' blocks */
	std::string p = sim.state(13); /* chip 2 channel 1 */
	EXPECT_EQ(json_raw(p, "fw_pram_file"), "\"pramfw.bin\"") << p;
	EXPECT_EQ(json_raw(p, "fw_dram_file"), "\"dramfw.bin\"");
	EXPECT_EQ(json_raw(p, "fw_cram_file"), "\"cramfw_fxs.bin\"");
	EXPECT_EQ(json_raw(p, "cram_file"), "\"cramfw_fxs.bin\"");

	/* the channel-init records: mode 1, their reserved bytes zero */
	std::vector<sim_req> init = named("IFX_TAPI_CH_INIT");
	ASSERT_EQ(init.size(), 4u);
	for (const sim_req &q : init)
		EXPECT_EQ(q.arg.substr(0, 10), "x:01000000") << q.arg;

	/* ring cadence and signal masks of an FXS channel */
	std::vector<sim_req> sig = named("IFX_TAPI_SIG_DETECT_ENABLE");
	tapi_sig_t alm = {IFX_TAPI_SIG_DTMF_ALM, 0}, fax = {IFX_TAPI_SIG_FAX, 0};
	ASSERT_GE(sig.size(), 2u);
	EXPECT_EQ(sig[0].arg, "x:" + hex_of(&alm, sizeof(alm)));
	EXPECT_EQ(sig[1].arg, "x:" + hex_of(&fax, sizeof(fax)));
	tapi_ring_cadence_t cad;
	memset(&cad, 0, sizeof(cad));
	cad.data[0] = 0xFF;
	cad.data[1] = 0xFF;
	cad.data[2] = 0xF0;
	cad.bits = 80;
	EXPECT_EQ(named("IFX_TAPI_RING_CADENCE_HR_SET")[0].arg, "x:" + hex_of(&cad, sizeof(cad)));
}

TEST_F(Hw, FxoChannelNumbersOfTheThirdChip)
{
	ASSERT_TRUE(sim.start({"--board", "2:sso-"}));
	hw_result r = run(1 | 2);
	EXPECT_EQ(r.rc, 0) << r.text;
	EXPECT_TRUE(named("FIO_VINETIC_DEV_RESET").empty());

	std::map<std::string, std::string> type_of;
	for (const sim_req &q : named("IFX_TAPI_LINE_TYPE_SET"))
		type_of[q.node] = q.arg;
	tapi_line_type_t fxs, o1, o2;
	memset(&fxs, 0, sizeof(fxs));
	memset(&o1, 0, sizeof(o1));
	memset(&o2, 0, sizeof(o2));
	fxs.type = IFX_TAPI_LINE_TYPE_FXS;
	o1.type = o2.type = IFX_TAPI_LINE_TYPE_FXO;
	o1.daa = 4;
	o2.daa = 5;
	EXPECT_EQ(type_of["vin21"], "x:" + hex_of(&fxs, sizeof(fxs)));
	EXPECT_EQ(type_of["vin31"], "x:" + hex_of(&o1, sizeof(o1)));
	EXPECT_EQ(type_of["vin32"], "x:" + hex_of(&o2, sizeof(o2)));

	reqv chan32;
	for (const sim_req &q : sim.log())
		if (q.node == "vin32")
			chan32.push_back(q.name);
	EXPECT_EQ(chan32, (reqv{"open", "IFX_TAPI_CH_INIT", "FIO_VINETIC_BBD_DOWNLOAD",
				"IFX_TAPI_LINE_TYPE_SET", "IFX_TAPI_MAP_DATA_ADD",
				"IFX_TAPI_SIG_DETECT_DISABLE", "IFX_TAPI_FXO_OSI_CFG_SET",
				"IFX_TAPI_SIG_DETECT_ENABLE", "close"}));
	EXPECT_EQ(json_raw(sim.state(4), "cram_file"), "\"cramfw_fxo.bin\"");
	/* an FXO channel stops DTMF detection and detects fax */
	tapi_sig_t alm = {IFX_TAPI_SIG_DTMF_ALM, 0}, fax = {IFX_TAPI_SIG_FAX, 0};
	for (const sim_req &q : named("IFX_TAPI_SIG_DETECT_DISABLE"))
		EXPECT_EQ(q.arg, "x:" + hex_of(&alm, sizeof(alm))) << q.node;
	for (const sim_req &q : named("IFX_TAPI_SIG_DETECT_ENABLE"))
		if (q.node == "vin31" || q.node == "vin32") {
			EXPECT_EQ(q.arg, "x:" + hex_of(&fax, sizeof(fax))) << q.node;
		}
	tapi_map_data_t m;
	memset(&m, 0, sizeof(m));
	m.ch = 1;
	m.type = IFX_TAPI_MAP_DATA_TYPE_PHONE;
	for (const sim_req &q : named("IFX_TAPI_MAP_DATA_ADD"))
		if (q.node == "vin32") {
			EXPECT_EQ(q.arg, "x:" + hex_of(&m, sizeof(m)));
		}
}

TEST_F(Hw, FullBringUpMakesTheNodes)
{
	/* chip 1 FXS (ports 0, 1), chip 2 VF at position 2 (ports 4, 5) */
	ASSERT_TRUE(sim.start({"--bringup", "--board", "2:s-v-"}));
	vf[4] = ab_chan_vf_type_2WT; /* chip 2 channel 2 */
	vf[5] = ab_chan_vf_type_4WT; /* chip 2 channel 1 */
	hw_result r = run(0);
	ASSERT_EQ(r.rc, 0) << r.text;

	reqv sys;
	for (const sim_req &q : sim.log())
		if (q.name == "system")
			sys.push_back(q.arg);
		else if (q.name == "mknod")
			sys.push_back(q.node + " " + q.arg);
	EXPECT_EQ(
		sys,
		(reqv{
			"s:cat%20/proc/pci%20|%20grep%200055:009c%20>%20/dev/null%20||%20exit%201",
			"s:modprobe%20-r%20drv_qvatab",
			"s:modprobe%20-r%20drv_daa",
			"s:modprobe%20-r%20drv_vinetic",
			"s:modprobe%20-r%20drv_tapi",
			"s:rm%20-f%20/dev/vin*",
			"s:modprobe%20drv_qvatab",
			"qvatab m:20664,254,0",
			"s:modprobe%20drv_tapi",
			"s:modprobe%20drv_vinetic",
			"s:modprobe%20drv_daa",
			"vin10 m:20664,121,10",
			"vin11 m:20664,121,11",
			"vin12 m:20664,121,12",
			"vin20 m:20664,121,20",
			"vin21 m:20664,121,21",
			"vin22 m:20664,121,22",
		}));
	EXPECT_EQ(json_raw(sim.state(4), "cram_file"), "\"cramfw_vft2.bin\"");
	EXPECT_EQ(json_raw(sim.state(5), "cram_file"), "\"cramfw_vft4.bin\"");

	/* the board set can be built on the new nodes */
	ab_t *ab = ab_create();
	ASSERT_NE(ab, nullptr) << ab_err_str;
	EXPECT_EQ(ab->devs_num, 2);
	ab_destroy(&ab);
}

TEST_F(Hw, TwoBoardsInDriverOrder)
{
	/* index 0 (slot 2): FXO at position 1, ports 2 and 3; index 1
	 * (slot 4): FXS at position 0, VF at position 3 (ports 22 and 23) */
	ASSERT_TRUE(sim.start({"--bringup", "--board", "2:-o--:irq=12:mem=0xc8020000", "--board",
			       "4:s--v:irq=9:mem=0xc8040000"}));
	vf[22] = ab_chan_vf_type_2WN; /* chip 3 channel 2 */
	vf[23] = ab_chan_vf_type_4WT; /* chip 3 channel 1 */
	hw_result r = run(0);
	ASSERT_EQ(r.rc, 0) << r.text;

	reqv nodes;
	for (const sim_req &q : named("mknod"))
		nodes.push_back(q.node + " " + q.arg);
	EXPECT_EQ(nodes,
		  (reqv{"qvatab m:20664,254,0", "vin10 m:20664,121,10", "vin11 m:20664,121,11",
			"vin12 m:20664,121,12", "vin20 m:20664,121,20", "vin21 m:20664,121,21",
			"vin22 m:20664,121,22", "vin30 m:20664,121,30", "vin31 m:20664,121,31",
			"vin32 m:20664,121,32"}));
	const struct {
		int chip;
		long long base;
		int irq;
	} chips[] = {{1, 0xc8020100LL, 12}, {2, 0xc8040000LL, 9}, {3, 0xc8040300LL, 9}};
	for (const auto &c : chips) {
		std::string js = sim.chip(c.chip);
		EXPECT_EQ(json_num(js, "base_addr"), c.base) << js;
		EXPECT_EQ(json_num(js, "irq"), c.irq) << js;
	}
	EXPECT_EQ(json_raw(sim.state(2), "cram_file"), "\"cramfw_fxo.bin\"");
	EXPECT_EQ(json_raw(sim.state(16), "cram_file"), "\"cramfw_fxs.bin\"");
	EXPECT_EQ(json_raw(sim.state(22), "cram_file"), "\"cramfw_vfn2.bin\"");
	EXPECT_EQ(json_raw(sim.state(23), "cram_file"), "\"cramfw_vft4.bin\"");
	/* the FXO chip is the first initialised: channel numbers 0 and 1 */
	int fxo_types = 0;
	for (const sim_req &q : named("IFX_TAPI_LINE_TYPE_SET"))
		if (q.node == "vin11" || q.node == "vin12") {
			tapi_line_type_t o;
			memset(&o, 0, sizeof(o));
			o.type = IFX_TAPI_LINE_TYPE_FXO;
			o.daa = q.node == "vin11" ? 0 : 1;
			EXPECT_EQ(q.arg, "x:" + hex_of(&o, sizeof(o))) << q.node;
			fxo_types++;
		}
	EXPECT_EQ(fxo_types, 2);

	/* the board set built afterwards numbers the chips the same way */
	ab_t *ab = ab_create();
	ASSERT_NE(ab, nullptr) << ab_err_str;
	EXPECT_EQ(ab->devs_num, 3);
	EXPECT_EQ(ab->devs[0].type, ab_dev_type_FXO);
	EXPECT_EQ(ab->pchans[2]->parent, &ab->devs[0]);
	EXPECT_EQ(ab->pchans[23]->parent, &ab->devs[2]);
	ab_destroy(&ab);
}

/* The board driver's changed flag in any board's record ends the walk,
 * even when every board is still there. */
TEST_F(Hw, ChangedFlagEndsTheWalk)
{
	const char *k = getenv("KX_TELSIM_KERNEL");
	if (k && strcmp(k, "1") == 0)
		GTEST_SKIP() << "the real driver sets its flag only on a probe or a removal";
	ASSERT_TRUE(sim.start({"--board", "2:s---", "--board", "3:o---"}));
	send("changed next");
	hw_result r = run(7);
	EXPECT_EQ(r.rc, -1);
	EXPECT_EQ(r.idx, 1);
	EXPECT_EQ(r.text, "board_iterator() ERROR : QVAB_GET_BOARD_PARAMS boards count changed");
	EXPECT_EQ(named("QVAB_GET_BOARD_PARAMS").size(), 1u);
}

/* Ports above 31 (a board in PCI slot 6) are outside the VF types: the
 * bring-up refuses the VF chip there instead of reading past them. */
TEST_F(Hw, VfPortAboveThirtyOne)
{
	ASSERT_TRUE(sim.start({"--board", "6:v---"}));
	hw_result r = run(1 | 2);
	EXPECT_EQ(r.rc, -1);
	EXPECT_EQ(r.idx, 4);
	EXPECT_EQ(r.text, "chan_init() ERROR : port 33 out of range");
	EXPECT_TRUE(named("IFX_TAPI_CH_INIT").empty());
	EXPECT_TRUE(sim.all_closed());
}

/* A VF chip: its channels are of the VF line type, take the coefficients
 * of their wire type and get nothing after the mapping. */
TEST_F(Hw, VfChannelsStopAfterTheMapping)
{
	ASSERT_TRUE(sim.start({"--board", "2:v---"}));
	vf[0] = ab_chan_vf_type_2WN; /* channel 2 */
	vf[1] = ab_chan_vf_type_4WN; /* channel 1 */
	hw_result r = run(1 | 2);
	ASSERT_EQ(r.rc, 0) << r.text;
	EXPECT_EQ(json_raw(sim.state(1), "cram_file"), "\"cramfw_vfn4.bin\"");
	EXPECT_EQ(json_raw(sim.state(0), "cram_file"), "\"cramfw_vfn2.bin\"");

	tapi_line_type_t lt;
	memset(&lt, 0, sizeof(lt));
	lt.type = IFX_TAPI_LINE_TYPE_VF;
	for (const char *node : {"vin11", "vin12"}) {
		SCOPED_TRACE(node);
		reqv names;
		for (const sim_req &q : sim.log())
			if (q.node == node) {
				names.push_back(q.name);
				if (q.name == "IFX_TAPI_LINE_TYPE_SET") {
					EXPECT_EQ(q.arg, "x:" + hex_of(&lt, sizeof(lt)));
				}
				/* the initialisation mode leads the record; the
				 * firmware block's reserved bytes are zero */
				if (q.name == "IFX_TAPI_CH_INIT") {
					EXPECT_EQ(q.arg.substr(0, 4), "x:01") << q.arg;
					EXPECT_EQ(q.arg.substr(2 + 2 * 24, 32),
						  std::string(32, '0'));
					EXPECT_EQ(q.arg.substr(2 + 2 * 48, 32),
						  std::string(32, '0'));
				}
			}
		EXPECT_EQ(names,
			  (reqv{"open", "IFX_TAPI_CH_INIT", "FIO_VINETIC_BBD_DOWNLOAD",
				"IFX_TAPI_LINE_TYPE_SET", "IFX_TAPI_MAP_DATA_ADD", "close"}));
	}
}

/* Wire types outside 0..3 have no coefficient file: refused, nothing sent. */
TEST_F(Hw, VfTypesOutOfRange)
{
	const struct {
		int type;
		const char *text;
	} cases[] = {
		{-1, "chan_init() ERROR : wrong vf type -1 on [01]"},
		{ab_chan_vf_type_2WT + 1, "chan_init() ERROR : wrong vf type 4 on [01]"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.type);
		ASSERT_TRUE(sim.start({"--board", "2:v---"}));
		vf[1] = c.type;
		hw_result r = run(1 | 2);
		EXPECT_EQ(r.rc, -1);
		EXPECT_EQ(r.idx, 4);
		EXPECT_EQ(r.text, c.text);
		EXPECT_TRUE(named("IFX_TAPI_CH_INIT").empty());
	}
}

/* The board node missing or refusing its count ends the walk. */
TEST_F(Hw, BoardNodeFailures)
{
	ASSERT_TRUE(sim.start({"--board", "2:s---"}));
	send("remove qvatab");
	hw_result r = run(7);
	EXPECT_EQ(r.rc, -1);
	EXPECT_EQ(r.idx, 3);
	EXPECT_EQ(r.text, "board_iterator() ERROR : drv_qvatab dev file open");

	ASSERT_TRUE(sim.start({"--board", "2:s---"}));
	send("fail QVAB_GET_BOARDS_COUNT 1");
	r = run(7);
	EXPECT_EQ(r.rc, -1);
	EXPECT_EQ(r.idx, 1);
	EXPECT_EQ(r.text, "board_iterator() ERROR : QVAB_GET_BOARDS_COUNT ioctl");
	EXPECT_TRUE(named("QVAB_GET_BOARD_PARAMS").empty());

	/* the first board's parameters fail: the walk ends there, not at the next board */
	ASSERT_TRUE(sim.start({"--board", "2:s---", "--board", "3:o---"}));
	send("fail QVAB_GET_BOARD_PARAMS 1");
	r = run(7);
	EXPECT_EQ(r.rc, -1);
	EXPECT_EQ(r.idx, 1);
	EXPECT_EQ(r.text, "board_iterator() ERROR : QVAB_GET_BOARD_PARAMS (ioctl)");
	EXPECT_EQ(named("QVAB_GET_BOARD_PARAMS").size(), 1u);
	EXPECT_TRUE(sim.all_closed());

	/* a chip's node is missing when its bus is set up */
	ASSERT_TRUE(sim.start({"--board", "2:s---", "--missing", "vin10"}));
	r = run(1 | 4);
	EXPECT_EQ(r.rc, -1);
	EXPECT_EQ(r.idx, 3);
	EXPECT_EQ(r.text, "basicdev_init() opening vinetic device node '/dev/vin10'");
	EXPECT_TRUE(named("FIO_VINETIC_DEV_RESET").empty());
}

/* What the board driver's major file holds decides the node's number. */
TEST_F(Hw, MajorFileContents)
{
	const struct {
		const char *content; /* nullptr: a directory in its place */
		const char *text;
	} cases[] = {
		{nullptr,
		 "load_modules() ERROR : reading drv_qvatab major file : \n\tIs a directory"},
		{"", "load_modules() ERROR : drv_qvatab major file empty"},
		{"none\n", "load_modules() ERROR : drv_qvatab major file holds no number"},
		{"0\n", "load_modules() ERROR : drv_qvatab major file holds no number"},
		{"4096\n", "load_modules() ERROR : drv_qvatab major file holds no number"},
		{"4095\n", nullptr},
		/* no newline: the number ends with what was read */
		{"4095", nullptr},
	};
	std::string major = sim_root() + "/proc/driver/qvatab/major";
	for (const auto &c : cases) {
		SCOPED_TRACE(c.content ? c.content : "(directory)");
		ASSERT_TRUE(sim.start({"--bringup", "--board", "2:s---"}));
		/* the modules stay as they are: the file is the test's */
		for (const char *m : {"drv_qvatab", "drv_daa", "drv_vinetic", "drv_tapi"})
			send(std::string("sysfail 0 modprobe -r ") + m);
		send("sysfail 0 rm -f /dev/vin*");
		send("sysfail 0 modprobe drv_qvatab");
		for (const char *d : {"/proc", "/proc/driver", "/proc/driver/qvatab"})
			mkdir((sim_root() + d).c_str(), 0755);
		unlink(major.c_str());
		if (c.content) {
			FILE *f = fopen(major.c_str(), "w");
			ASSERT_NE(f, nullptr);
			fputs(c.content, f);
			fclose(f);
		} else {
			ASSERT_EQ(mkdir(major.c_str(), 0755), 0);
		}
		hw_result r = run(0);
		if (c.text) {
			EXPECT_EQ(r.rc, -1);
			EXPECT_EQ(r.text, c.text);
			EXPECT_TRUE(named("mknod").empty());
		} else {
			std::vector<sim_req> mk = named("mknod");
			ASSERT_FALSE(mk.empty()) << r.text;
			EXPECT_EQ(mk[0].arg, "m:20664,4095,0") << r.text;
		}
		sim.stop();
		if (!c.content)
			rmdir(major.c_str());
	}
}

/* A bring-up tried again after a failed one reads the firmware anew: the
 * buffers of the first were freed. */
TEST_F(Hw, RetryAfterAFailureReadsTheFirmwareAgain)
{
	ASSERT_TRUE(sim.start({"--board", "2:ss--"}));
	send("fail IFX_TAPI_CH_INIT 3"); /* chip 2, channel 1 */
	hw_result r = in_child([this] {
		if (ab_hardware_init(nullptr, 1 | 2) != -1)
			return -2;
		/* changed since: the second bring-up sends what the file holds now */
		file("pramfw.bin", 4321);
		/* the chip numbers go on: this time chip 2 is the first */
		return ab_hardware_init(nullptr, 1 | 2);
	});
	EXPECT_TRUE(sim.all_closed());
	EXPECT_EQ(r.rc, -1);
	EXPECT_EQ(r.text, "chan_init() opening vinetic channel node");
	std::string p = sim.state(3);
	EXPECT_EQ(json_raw(p, "fw_pram_file"), "\"pramfw.bin\"") << p;
	EXPECT_EQ(json_num(p, "fw_pram_size"), 4321) << p;
	EXPECT_EQ(json_raw(p, "cram_file"), "\"cramfw_fxs.bin\"");
}

/* A board node left from before is replaced; one that cannot go fails the load. */
TEST_F(Hw, BoardNodeLeftFromBefore)
{
	std::string node = sim_root() + "/dev/qvatab";
	ASSERT_TRUE(sim.start({"--bringup", "--board", "2:s---"}));
	FILE *f = fopen(node.c_str(), "w");
	ASSERT_NE(f, nullptr) << node;
	fclose(f);
	hw_result r = run(0);
	EXPECT_EQ(r.rc, 0) << r.text;
	sim.stop();

	ASSERT_TRUE(sim.start({"--bringup", "--board", "2:s---"}));
	unlink(node.c_str());
	ASSERT_EQ(mkdir(node.c_str(), 0755), 0);
	r = run(0);
	EXPECT_EQ(r.rc, -1);
	EXPECT_EQ(r.idx, 1);
	EXPECT_EQ(r.text, "load_modules() ERROR : drv_qvatab dev file create :File exists");
	sim.stop();
	rmdir(node.c_str());
}

TEST_F(Hw, LoadFailures)
{
	const struct {
		const char *cmd;
		const char *text;
	} cases[] = {
		{"modprobe drv_qvatab", "load_modules() ERROR : drv_qvatab load"},
		{"modprobe drv_tapi", "load_modules() ERROR : drv_tapi load"},
		{"modprobe drv_vinetic", "load_modules() ERROR : drv_vinetic load"},
		{"modprobe drv_daa", "load_modules() ERROR : drv_daa load"},
	};
	for (const auto &c : cases) {
		ASSERT_TRUE(sim.start({"--bringup", "--board", "2:s---"}));
		send(std::string("sysfail 256 ") + c.cmd);
		hw_result r = run(0);
		EXPECT_EQ(r.rc, -1) << c.cmd;
		EXPECT_EQ(r.idx, 1) << c.cmd;
		EXPECT_EQ(r.text, c.text);
	}

	/* the board driver "loads" but publishes no major number */
	ASSERT_TRUE(sim.start({"--bringup", "--board", "2:s---"}));
	send("sysfail 0 modprobe drv_qvatab");
	hw_result r = run(0);
	EXPECT_EQ(r.rc, -1);
	EXPECT_EQ(r.idx, 3);
	EXPECT_EQ(r.text, "load_modules() ERROR : drv_qvatab major file open");
	EXPECT_TRUE(named("mknod").empty());

	/* a chip's node cannot be made: something else holds its name */
	const struct {
		const char *node;
		const char *text;
	} taken[] = {
		{"/dev/vin10",
		 "create_vin_board() ERROR : drv_vinetic dev file create :File exists"},
		{"/dev/vin12",
		 "create_vin_board() ERROR : drv_vinetic chan file create :File exists"},
	};
	for (const auto &c : taken) {
		ASSERT_TRUE(sim.start({"--bringup", "--board", "2:s---"}));
		send("sysfail 0 rm -f /dev/vin*");
		std::string path = sim_root() + c.node;
		FILE *f = fopen(path.c_str(), "w");
		ASSERT_NE(f, nullptr) << path;
		fclose(f);
		r = run(0);
		EXPECT_EQ(r.rc, -1) << c.node;
		EXPECT_EQ(r.idx, 1) << c.node;
		EXPECT_EQ(r.text, c.text);
		sim.stop();
		unlink(path.c_str());
	}
}

TEST_F(Hw, WalkFailures)
{
	/* a board disappears between the count and its parameters */
	ASSERT_TRUE(sim.start({"--board", "2:s---", "--board", "3:o---"}));
	send("vanish 0");
	hw_result r = run(7);
	EXPECT_EQ(r.rc, -1);
	EXPECT_EQ(r.idx, 1);
	EXPECT_EQ(r.text, "board_iterator() ERROR : QVAB_GET_BOARD_PARAMS boards count changed");
	EXPECT_TRUE(sim.all_closed());

	ASSERT_TRUE(sim.start({"--board", "2:s---"}));

	/* a later walk sees another count than the first one */
	int go[2], done[2];
	ASSERT_EQ(pipe(go), 0);
	ASSERT_EQ(pipe(done), 0);
	const int *types = vf;
	pid_t pid = fork();
	if (pid == 0) {
		int fds = fd_count();
		int rc1 = ab_hardware_init(types, 7);
		char c = (char)('0' - rc1);
		if (write(done[1], &c, 1) != 1 || read(go[0], &c, 1) != 1)
			_exit(3);
		int rc2 = ab_hardware_init(types, 7);
		bool ok = rc1 == 0 && rc2 == -1 && ab_err_idx == 1 &&
			  strcmp(ab_err_str, "board_iterator() ERROR : count of boards changed") ==
				  0 &&
			  fd_count() == fds;
		_exit(ok ? 0 : 1);
	}
	char c;
	ASSERT_EQ(read(done[0], &c, 1), 1);
	EXPECT_EQ(c, '0');
	ASSERT_TRUE(sim.start({"--board", "2:s---", "--board", "3:o---"}));
	ASSERT_EQ(write(go[1], &c, 1), 1);
	int st = 0;
	waitpid(pid, &st, 0);
	EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
	for (int fd : {go[0], go[1], done[0], done[1]})
		close(fd);
}

TEST_F(Hw, ChannelFailures)
{
	const struct {
		const char *req;
		const char *text;
	} cases[] = {
		{"IFX_TAPI_CH_INIT", "chan_init() initilizing channel with firmware (ioctl)"},
		{"FIO_VINETIC_BBD_DOWNLOAD",
		 "chan_init() initilizing channel(bbd) with firmware (ioctl)"},
		{"IFX_TAPI_LINE_TYPE_SET", "setting channel type (ioctl)"},
		{"IFX_TAPI_MAP_DATA_ADD", "mapping channel to it`s own data (ioctl)"},
		{"IFX_TAPI_RING_CADENCE_HR_SET", "trying to configure ring cadence (ioctl)"},
		{"FIO_VINETIC_DEV_RESET", "basicdev_init() device reset fails (ioctl)"},
		{"FIO_VINETIC_BASICDEV_INIT", "basicdev_init() BasicDev init fails (ioctl)"},
	};
	int code = 40;
	for (const auto &c : cases) {
		ASSERT_TRUE(sim.start({"--board", "2:s---"}));
		send(std::string("fail ") + c.req + " 1 5 " + std::to_string(++code));
		hw_result r = run(1);
		EXPECT_EQ(r.rc, -1) << c.req;
		EXPECT_EQ(r.idx, 1) << c.req;
		EXPECT_EQ(r.text, c.text);
		EXPECT_EQ(r.extra, code) << c.req;
		EXPECT_TRUE(sim.all_closed()) << c.req;
	}

	/* the signal settings of FXS and FXO channels */
	const struct {
		const char *board;
		const char *fail;
		const char *text;
	} sigs[] = {
		{"2:s---", "IFX_TAPI_SIG_DETECT_ENABLE 1",
		 "trying to enable DTMF ALM signal detection (ioctl)"},
		{"2:s---", "IFX_TAPI_SIG_DETECT_ENABLE 2",
		 "trying to enable FAX signal detection (ioctl)"},
		{"2:o---", "IFX_TAPI_SIG_DETECT_DISABLE 1",
		 "trying to disable DTMF ALM signal detection (ioctl)"},
		{"2:o---", "IFX_TAPI_FXO_OSI_CFG_SET 1", "trying to set OSI timing (ioctl)"},
		{"2:o---", "IFX_TAPI_SIG_DETECT_ENABLE 1",
		 "trying to enable FAX signal detection (ioctl)"},
	};
	for (const auto &c : sigs) {
		ASSERT_TRUE(sim.start({"--board", c.board}));
		send(std::string("fail ") + c.fail);
		hw_result r = run(1);
		EXPECT_EQ(r.rc, -1) << c.fail;
		EXPECT_EQ(r.text, c.text);
		EXPECT_TRUE(sim.all_closed()) << c.fail;
	}
}

TEST_F(Hw, FirmwareFiles)
{
	/* a missing file fails the first channel and closes its node */
	ASSERT_TRUE(sim.start({"--board", "2:s---"}));
	unlink((fwdir + "/dramfw.bin").c_str());
	hw_result r = run(1 | 2);
	EXPECT_EQ(r.rc, -1);
	EXPECT_EQ(r.idx, 3);
	EXPECT_EQ(r.text, "Opening firmware file");
	EXPECT_EQ(lines(), (reqv{"sh system", "qvatab open", "qvatab QVAB_GET_BOARDS_COUNT",
				 "qvatab QVAB_GET_BOARD_PARAMS", "vin11 open", "vin11 close",
				 "qvatab close"}));

	/* empty files are blocks of length 0 */
	file("dramfw.bin", 0);
	file("cramfw_fxs.bin", 0);
	ASSERT_TRUE(sim.start({"--board", "2:s---"}));
	r = run(1 | 2);
	EXPECT_EQ(r.rc, 0) << r.text;
	std::string p = sim.state(1);
	EXPECT_EQ(json_num(p, "fw_dram_size"), 0) << p;
	EXPECT_EQ(json_num(p, "cram_size"), 0);
	EXPECT_EQ(json_num(p, "fw_pram_size"), 3100);

	/* a VF wire type out of range has no file: refused */
	ASSERT_TRUE(sim.start({"--board", "2:v---"}));
	vf[1] = 7;
	r = run(1 | 2);
	EXPECT_EQ(r.rc, -1);
	EXPECT_EQ(r.idx, 4);
	EXPECT_TRUE(sim.all_closed());
}

} // namespace
