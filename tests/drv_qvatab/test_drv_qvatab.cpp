// The telephony board driver running on the kernel stand-in.
#include <gtest/gtest.h>

#include <qvatab_host.h>
#include <qvatab.h>
#include <kx/kx.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char *kMod = "drv_qvatab";

// Each test boots its boards through start() and is stopped again in TearDown, so tests that loop
// over cases call stop() themselves before the next start().
struct Driver : ::testing::Test {
	// a BUG report or a resource left at unload fails the test
	void TearDown() override { stop(); }

	// The interrupt line of every slot's board, as a board raises it: a
	// handler that sleeps or copies to user space is reported there.
	static void raise_lines()
	{
		// With no driver loaded there are no handlers to check, so the lines are not raised.
		if (!qvab_host_loaded())
			return;
		// Slot s is wired to interrupt 16 + s, the same rule the board parameters report in their
		// irq field.
		for (unsigned slot = 0; slot < 32; slot++)
			kx_irq_trigger(16 + slot);
	}

	// The vector gives the board records, each as {PCI slot, subsystem id}; start fails the test
	// at once if loading does.
	void start(std::vector<qvab_board> boards)
	{
		// Lines are raised right after probing, so a handler's misbehaviour shows up while the
		// driver is live.
		ASSERT_EQ(0, qvab_host_start(boards.data(), (int)boards.size()));
		raise_lines();
	}

	void stop()
	{
		// Lines are raised once more before unloading, to catch a handler touching state the
		// driver has changed meanwhile.
		raise_lines();
		EXPECT_EQ(0, qvab_host_stop()) << "see the kx: lines above";
	}

	// Returns the board count, or -100 minus the errno on failure; -99 is left in n so an
	// untouched result is told apart from a written one.
	int count(int *err = nullptr)
	{
		int n = -99, e = 0;
		int rc = qvab_host_ioctl(QVAB_GET_BOARDS_COUNT, &n, sizeof n, &e);
		if (err)
			*err = e;
		return rc == 0 ? n : -100 - e;
	}

	// The record is prefilled with `fill` so a test can tell which bytes the driver wrote and
	// which it left as sent.
	board_params_t params(int index, unsigned char fill = 0)
	{
		board_params_t bp;
		memset(&bp, fill, sizeof bp);
		bp.index = (unsigned char)index;
		int err = 0;
		EXPECT_EQ(0, qvab_host_ioctl(QVAB_GET_BOARD_PARAMS, &bp, sizeof bp, &err));
		return bp;
	}

	// Reads a file under the driver's /proc directory in one piece; a failed read is reported with
	// the file name.
	std::string proc(const char *name)
	{
		std::string s;
		EXPECT_EQ(0, qvab_host_proc_read(name, &s)) << name;
		return s;
	}

	static bool has(const std::string &log, const std::string &line)
	{
		return log.find(line) != std::string::npos;
	}
};

// ---- enumeration ----

struct BoardCase {
	const char *name;
	std::vector<qvab_board> boards;
	int index;
	bool present;
	// Bus position of the board the index should return; 0 for absent cases.
	int pci_slot; // of the board returned
	unsigned subsys;
};

TEST_F(Driver, BoardParamsFollowSlotAndSubsystemId)
{
	// Expected fields follow from pci_slot and subsys. Slot 0 gives a first port of (0 - 16) &
	// 0xff = 240, slot 6 gives ports up to 39, and for 0xab93 only the low byte 0x93 is kept.
	const BoardCase cases[] = {
		{"none", {}, 0, false, 0, 0},
		{"slot 3", {{3, 0x00c6}}, 0, true, 3, 0x00c6},
		{"slot 4", {{4, 0x00ff}}, 0, true, 4, 0x00ff},
		{"index past count", {{2, 0x0055}}, 1, false, 0, 0},
		{"far index", {{2, 0x0055}}, 255, false, 0, 0},
		{"second in bus order", {{2, 0x0003}, {5, 0x00c0}}, 1, true, 5, 0x00c0},
		{"pci slot 0 wraps", {{0, 0x0003}}, 0, true, 0, 0x0003},
		{"pci slot 6 past 31", {{6, 0x00ff}}, 0, true, 6, 0x00ff},
		{"bits above 7", {{3, 0xab93}}, 0, true, 3, 0x0093},
	};
	for (const BoardCase &c : cases) {
		SCOPED_TRACE(c.name);
		start(c.boards);
		EXPECT_EQ((int)c.boards.size(), count());

		board_params_t sent;
		memset(&sent, 0xA5, sizeof sent);
		sent.index = (unsigned char)c.index;
		// Both records start from the same 0xA5 fill, so a byte-wise compare shows every field the
		// driver changed.
		board_params_t got = params(c.index, 0xA5);
		if (!c.present) {
			// only `present` changes
			sent.present = 0;
			// For an absent index the driver copies the whole record back with only present
			// cleared.
			EXPECT_EQ(0, memcmp(&sent, &got, sizeof got));
			stop();
			continue;
		}
		// First port of the board: slot 3 gives 3*8 - 16 = 8, so its four positions use ports
		// 8..15; the mask keeps the result in a byte.
		unsigned first = (unsigned)(c.pci_slot * 8 - 16) & 0xff;
		// Each slot gets a 64 KiB window; slot 3 gives 0x18030000, and position j sits 0x100 * j
		// above it.
		unsigned long mem = 0x18000000ul + (unsigned long)c.pci_slot * 0x10000ul;
		EXPECT_EQ(c.index, got.index);
		EXPECT_EQ(1, got.present);
		// count() in the loop above cleared the flag set when the board was probed.
		EXPECT_EQ(0, got.changed); // the count request cleared it
		EXPECT_EQ(0xA5, got.reserved);
		EXPECT_EQ(16u + (unsigned)c.pci_slot, got.irq);
		for (int j = 0; j < 4; j++) {
			SCOPED_TRACE(j);
			// Two bits of the subsystem id per position: 0x00c6 gives types 2, 1, 0, 3 for
			// positions 0 to 3.
			EXPECT_EQ((c.subsys >> (2 * j)) & 3u, got.devs[j].type);
			EXPECT_EQ(mem + 0x100u * (unsigned)j, got.devs[j].base_addr);
			EXPECT_EQ(5, got.devs[j].access_mode);
			EXPECT_EQ((first + 2 * j) & 0xff, got.devs[j].even_port);
			EXPECT_EQ((first + 2 * j + 1) & 0xff, got.devs[j].odd_port);
			EXPECT_EQ(0xA5, got.devs[j].reserved);
		}
		stop();
	}
}

TEST_F(Driver, SlotThreePositionTwoAndSlotFourPositionThree)
{
	// Slot 3 starts at port 8, so position 2 is 8 + 4 = 12; slot 4 starts at 16, so position 3 is
	// 16 + 6 = 22.
	start({{3, 0x00ff}, {4, 0x00ff}});
	board_params_t a = params(0), b = params(1);
	EXPECT_EQ(12, a.devs[2].even_port);
	EXPECT_EQ(13, a.devs[2].odd_port);
	EXPECT_EQ(0x18030000u + 0x200u, a.devs[2].base_addr);
	EXPECT_EQ(22, b.devs[3].even_port);
	EXPECT_EQ(23, b.devs[3].odd_port);
	EXPECT_EQ(0x18040000u + 0x300u, b.devs[3].base_addr);
}

TEST_F(Driver, ProbeLogLines)
{
	start({{3, 0x00c6}});
	// The irq 19 in the log is 16 + 3, and the memory address is the slot-3 window.
	EXPECT_TRUE(has(qvab_host_log(),
			"<6>qvatab:(0x55:0x9c) board found in slot [3]\n"
			"<6>qvatab: id=9c at bus - 0x00 func - 0x0\n"
			"<6>qvatab: irq 19, subsystem id 0xc6, memory addr 0x18030000\n"))
		<< qvab_host_log();
}

// ---- /proc ----

TEST_F(Driver, ChannelsTextBySubsystemId)
{
	// Each case gives the board records and the whole expected channels text.
	struct {
		std::vector<qvab_board> boards;
		const char *text;
	} cases[] = {
		{{}, ""},
		{{{2, 0x0000}}, ""},
		{{{2, 0x00c6}}, "00:VF\n01:VF\n02:FXO\n03:FXO\n06:FXS\n07:FXS\n"},
		{{{3, 0x00ff}}, "08:FXS\n09:FXS\n10:FXS\n11:FXS\n12:FXS\n13:FXS\n14:FXS\n15:FXS\n"},
		{{{5, 0x0040}, {2, 0x0001}}, "00:FXO\n01:FXO\n30:FXO\n31:FXO\n"},
		// bits above the four positions name no chip
		{{{2, 0xffc6}}, "00:VF\n01:VF\n02:FXO\n03:FXO\n06:FXS\n07:FXS\n"},
		{{{2, 0x0f00}}, ""},
	};
	// Type 2 prints VF, 1 FXO, 3 FXS, and type 0 prints nothing: for 0x00c6 position 2 is type 0,
	// so ports 04 and 05 are missing from the list.
	for (auto &c : cases) {
		SCOPED_TRACE(c.text);
		start(c.boards);
		EXPECT_EQ(c.text, proc("channels"));
		stop();
	}
}

TEST_F(Driver, ProcFilesReadInChunksOfEverySize)
{
	// Four boards with mixed subsystem ids make the channels text long enough for many chunk
	// sizes.
	start({{2, 0x00ff}, {3, 0x00c6}, {4, 0x00aa}, {5, 0x0055}});
	const char *files[] = {"channels", "major"};
	for (const char *f : files) {
		std::string whole = proc(f);
		ASSERT_FALSE(whole.empty());
		std::string path = std::string("/proc/driver/qvatab/") + f;
		// Chunk sizes run from 1 byte up to one past the whole length, so every split point, a
		// read that is larger than the file and a final short read are all covered.
		for (size_t chunk = 1; chunk <= whole.size() + 1; chunk++) {
			std::string got;
			ASSERT_EQ(0, kx_proc_cat(path.c_str(), &got, chunk));
			EXPECT_EQ(whole, got) << f << " chunk " << chunk;
		}
		// a read past the end gives nothing
		char buf[16];
		uint64_t pos = whole.size() + 10;
		EXPECT_EQ(0, kx_proc_read(path.c_str(), &pos, buf, sizeof buf));
	}
	// S_IFREG with read permission for everyone and no write bits.
	EXPECT_EQ((long)(0100000 | 0444), kx_proc_mode("/proc/driver/qvatab/major"));
	EXPECT_EQ((long)(0100000 | 0444), kx_proc_mode("/proc/driver/qvatab/channels"));
}

TEST_F(Driver, MajorFileNamesTheDeviceNumber)
{
	start({{2, 0x00ff}});
	// The driver registers exactly one character-device region, named qvatab.
	std::vector<std::string> regions = kx_chrdev_regions();
	ASSERT_EQ(1u, regions.size());
	int major = qvab_host_major();
	EXPECT_EQ(std::to_string(major) + " qvatab", regions[0]);
	EXPECT_EQ(std::to_string(major) + "\n", proc("major"));
}

// ---- requests ----

TEST_F(Driver, ChangedStaysUntilACountRequest)
{
	start({{2, 0x00ff}});
	// The flag set by probing survives any number of parameter requests.
	EXPECT_EQ(1, params(0).changed);
	EXPECT_EQ(1, params(0).changed); // parameter requests leave it
	EXPECT_EQ(1, count());
	EXPECT_EQ(0, params(0).changed);

	// Adding a board sets the flag again on every index, not only the new one.
	ASSERT_EQ(0, qvab_host_add_board({3, 0x00c6}));
	EXPECT_EQ(1, params(0).changed);
	EXPECT_EQ(1, params(1).changed);
	EXPECT_EQ(2, count());
	EXPECT_EQ(0, params(1).changed);

	// Removal sets the flag as well; the remaining board moves to index 0.
	ASSERT_EQ(0, qvab_host_remove_board(2));
	EXPECT_EQ(1, params(0).changed);
	EXPECT_EQ(1, count());
	EXPECT_EQ(0, params(0).changed);
}

TEST_F(Driver, UnknownRequestsAreRefused)
{
	start({{2, 0x00ff}});
	// The list includes values near the valid requests, a bare command number and zero; each must
	// be refused with EPERM.
	const unsigned long requests[] = {0x20007303ul, 0x20007300ul, 0x80047301ul, 0x7301ul, 0};
	for (unsigned long r : requests) {
		int v = 0, err = 0;
		kx_log_clear();
		EXPECT_EQ(-1, qvab_host_ioctl(r, &v, sizeof v, &err)) << r;
		EXPECT_EQ(EPERM, err);
		// The driver logs the request number as a signed int.
		std::string line = "<4>qvatab: Unknown IOCTL command [" +
				   std::to_string((int)(unsigned)r) + "]\n";
		EXPECT_EQ(line, qvab_host_log());
	}
}

TEST_F(Driver, BadUserPointerOnEachRequest)
{
	start({{2, 0x00ff}});
	int err = 0;

	kx_log_clear();
	EXPECT_EQ(-1, qvab_host_ioctl_bad_pointer(QVAB_GET_BOARDS_COUNT, &err));
	EXPECT_EQ(EPERM, err);
	EXPECT_EQ("<3>qvatab: ERROR : copy_to_user(...) failed\n", qvab_host_log());
	// The count request clears the flag before its copy back fails.
	EXPECT_EQ(0, params(0).changed); // cleared all the same

	kx_log_clear();
	EXPECT_EQ(-1, qvab_host_ioctl_bad_pointer(QVAB_GET_BOARD_PARAMS, &err));
	EXPECT_EQ(EPERM, err);
	EXPECT_EQ("<3>qvatab: ERROR : copy_from_user(...) failed\n", qvab_host_log());

	// a record too short for the 56 bytes is outside the caller's memory
	unsigned char small[8] = {0};
	kx_log_clear();
	EXPECT_EQ(-1, qvab_host_ioctl(QVAB_GET_BOARD_PARAMS, small, sizeof small, &err));
	EXPECT_EQ("<3>qvatab: ERROR : copy_from_user(...) failed\n", qvab_host_log());

	// readable but the copy back fails
	board_params_t bp;
	memset(&bp, 0, sizeof bp);
	// Only the copy back is made to fail here; the copy in succeeds.
	kx_fail(KX_FAIL_COPY_TO_USER);
	kx_log_clear();
	EXPECT_EQ(-1, qvab_host_ioctl(QVAB_GET_BOARD_PARAMS, &bp, sizeof bp, &err));
	EXPECT_EQ("<3>qvatab: ERROR : copy_to_user(...) failed\n", qvab_host_log());
	EXPECT_EQ(0, kx_bug_count());
}

// ---- probe and removal ----

TEST_F(Driver, FifthBoardIsRefused)
{
	// Four boards fill the driver's table.
	start({{2, 0x00ff}, {3, 0x00ff}, {4, 0x00ff}, {5, 0x00ff}});
	EXPECT_EQ(4, count());
	kx_log_clear();
	ASSERT_EQ(0, qvab_host_add_board({6, 0x00c6}));
	EXPECT_EQ("<3>qvatab: ERROR: driver limit is [4] pci devices, you try to exceed it\n",
		  qvab_host_log());
	pci_dev *fifth = kx_pci_find(0, 6, 0);
	ASSERT_NE(nullptr, fifth);
	EXPECT_EQ("", kx_pci_driver_of(fifth));
	EXPECT_EQ(0, kx_pci_enable_count(fifth));
	// The flag was cleared by count() above and a refused board does not set it.
	EXPECT_EQ(0, params(0).changed); // the table did not change
	EXPECT_EQ(4, count());
	EXPECT_EQ(0, params(4).present);
}

TEST_F(Driver, FreedSlotIsTakenByTheNextBoard)
{
	// table slots 0, 1, 2; the board of slot 1 goes, the next takes slot 1
	start({{2, 0x0003}, {3, 0x000c}, {4, 0x0030}});
	// Removing table slot 1 shifts the indexes: index 1 now reports the slot-4 board, whose first
	// port is 16.
	ASSERT_EQ(0, qvab_host_remove_board(3));
	EXPECT_EQ(2, count());
	board_params_t b1 = params(1);
	EXPECT_EQ(16, b1.devs[0].even_port); // index 1 is now table slot 2

	// The slot-5 board (first port 24) goes into the freed table slot 1, so it comes before the
	// slot-4 board in index order.
	ASSERT_EQ(0, qvab_host_add_board({5, 0x00c0}));
	b1 = params(1);
	EXPECT_EQ(24, b1.devs[0].even_port); // table slot 1 again
	EXPECT_EQ(16, params(2).devs[0].even_port);

	// a full table frees a slot and takes the next board into it
	ASSERT_EQ(0, qvab_host_add_board({6, 0x00ff}));
	EXPECT_EQ(4, count());
	ASSERT_EQ(0, qvab_host_remove_board(2));
	// The slot-2 board held table slot 0; the slot-7 board (first port 7*8 - 16 = 40) takes it and
	// so becomes index 0.
	ASSERT_EQ(0, qvab_host_add_board({7, 0x00ff}));
	EXPECT_EQ(4, count());
	EXPECT_EQ(40, params(0).devs[0].even_port);
}

TEST_F(Driver, TwoFreedSlotsAreTakenLowestFirst)
{
	// table slots 0, 1, 2; both orders of removing slots 1 and 2
	const int orders[2][2] = {{3, 4}, {4, 3}};
	for (const auto &o : orders) {
		SCOPED_TRACE(o[0]);
		start({{2, 0x0003}, {3, 0x000c}, {4, 0x0030}});
		ASSERT_EQ(0, qvab_host_remove_board(o[0]));
		ASSERT_EQ(0, qvab_host_remove_board(o[1]));
		// Whatever the removal order, the next board fills the lowest free slot: slot 5 (port 24)
		// goes into 1, slot 6 (port 32) into 2.
		ASSERT_EQ(0, qvab_host_add_board({5, 0x00c0}));
		ASSERT_EQ(0, qvab_host_add_board({6, 0x00c0}));
		EXPECT_EQ(3, count());
		EXPECT_EQ(24, params(1).devs[0].even_port); // table slot 1
		EXPECT_EQ(32, params(2).devs[0].even_port); // table slot 2
		stop();
	}
}

TEST_F(Driver, EnablingFailureLeavesTheTable)
{
	start({{2, 0x00ff}});
	EXPECT_EQ(1, count());
	// Only the next enable of a PCI device fails.
	kx_fail(KX_FAIL_PCI_ENABLE);
	kx_log_clear();
	ASSERT_EQ(0, qvab_host_add_board({3, 0x00c6}));
	EXPECT_EQ("<6>qvatab:(0x55:0x9c) board found in slot [3]\n"
		  "<3>qvatab: ERROR: can`t enable PCI device, 0x55:0x9c on slot 3. EXIT.\n"
		  "<6>qvatab: pci_undef()\n",
		  qvab_host_log());
	// The failed probe still sets the flag, though no entry is added and the count stays 1.
	EXPECT_EQ(1, params(0).changed);
	EXPECT_EQ(0, params(1).present);
	EXPECT_EQ(1, count());
	EXPECT_EQ("", kx_pci_driver_of(kx_pci_find(0, 3, 0)));
	// the slot it held is free for the next board
	ASSERT_EQ(0, qvab_host_add_board({4, 0x0001}));
	EXPECT_EQ(2, count());
	// The slot-4 board's first port is 16, at index 1 right after the first board.
	EXPECT_EQ(16, params(1).devs[0].even_port);
}

// ---- load and unload ----

TEST_F(Driver, FailureAtEachInitStepLeavesNothingRegistered)
{
	// `nth` selects which call of the faulted kind fails; `result` is what loading must then
	// return.
	struct {
		kx_fault fault;
		int nth;
		const char *line;
		int result;
	} cases[] = {
		{KX_FAIL_PCI_REGISTER, 1,
		 "<3>qvatab: ERROR : Loading module ERROR: can`t register PCI driver!\n", -ENOMEM},
		{KX_FAIL_CHRDEV_REGION, 1,
		 "<3>qvatab: ERROR : Could not allocate character device number. EXIT\n", -EBUSY},
		{KX_FAIL_CDEV_ADD, 1, "<3>qvatab: ERROR : cdev_add() fails. EXIT\n", -ENOMEM},
		{KX_FAIL_PROC, 1, "<3>qvatab: ERROR : can`t register PROC entries!\n", -1},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.line);
		// A fresh boot per case, so one case's state cannot leak into the next.
		kx_boot(0);
		ASSERT_EQ(0, qvab_host_add_board({2, 0x00ff}));
		kx_fail(c.fault, c.nth);
		EXPECT_EQ(c.result, qvab_host_load());
		std::string log = qvab_host_log();
		EXPECT_TRUE(has(log, c.line)) << log;
		EXPECT_FALSE(has(log, "left")) << log; // the stand-in found nothing left over
		EXPECT_FALSE(qvab_host_loaded());
		EXPECT_TRUE(kx_resources().empty());
		EXPECT_TRUE(kx_chrdev_regions().empty());
		EXPECT_EQ(-ENOENT, kx_proc_mode("/proc/driver/qvatab"));
		EXPECT_EQ(0, kx_pci_enable_count(kx_pci_find(0, 2, 0)));
		std::vector<std::string> drivers;
		ASSERT_EQ(0, kx_sysfs_list("/sys/bus/pci/drivers", &drivers));
		EXPECT_TRUE(drivers.empty());
		// stop() must also return 0 after a failed load.
		stop();
	}
}

TEST_F(Driver, MissingProcFileIsSkippedSilently)
{
	kx_boot(0);
	ASSERT_EQ(0, qvab_host_add_board({2, 0x00ff}));
	// The second proc creation fails, so the directory exists but "channels" does not.
	kx_fail(KX_FAIL_PROC, 2); // the directory works, "channels" does not
	kx_log_clear();
	ASSERT_EQ(0, qvab_host_load());
	// No error-level line is logged for the missing file.
	EXPECT_EQ(std::string::npos, qvab_host_log().find("<3>"));
	EXPECT_EQ(-ENOENT, kx_proc_mode("/proc/driver/qvatab/channels"));
	EXPECT_GT(qvab_host_major(), 0);
	EXPECT_EQ(0, qvab_host_unload());
	EXPECT_TRUE(kx_resources().empty());
}

TEST_F(Driver, UnloadRemovesBoardsThenProcAndDevice)
{
	start({{2, 0x00ff}, {4, 0x00c6}});
	kx_log_clear();
	EXPECT_EQ(0, qvab_host_unload()); // nothing left behind
	// One pci_undef line per board, logged before the final Removed line.
	EXPECT_EQ("<6>qvatab: pci_undef()\n<6>qvatab: pci_undef()\n<6>qvatab: Removed.\n",
		  qvab_host_log());
	EXPECT_EQ(-ENOENT, kx_proc_mode("/proc/driver/qvatab"));
	EXPECT_TRUE(kx_proc_list("/proc/driver").empty());
	EXPECT_TRUE(kx_chrdev_regions().empty());
	EXPECT_TRUE(kx_resources().empty());
	EXPECT_EQ(0, kx_pci_enable_count(kx_pci_find(0, 2, 0)));
	EXPECT_EQ(0, kx_pci_enable_count(kx_pci_find(0, 4, 0)));
	EXPECT_EQ(0, kx_bug_count());

	// load again: the boards are probed anew, the table starts clean
	ASSERT_EQ(0, qvab_host_load());
	EXPECT_EQ(2, count());
	EXPECT_EQ(16, params(1).devs[0].even_port);
}

TEST_F(Driver, LoadsWithoutBoards)
{
	start({});
	EXPECT_EQ(0, count());
	EXPECT_EQ(0, params(0).present);
	EXPECT_EQ("", proc("channels"));
	EXPECT_EQ(0, qvab_host_unload());
	EXPECT_EQ("<6>qvatab: Removed.\n", qvab_host_log());
}

TEST_F(Driver, ModuleInformationAndIdTable)
{
	start({});
	EXPECT_EQ(std::vector<std::string>{"QVATAB driver"}, kx_module_info(kMod, "description"));
	EXPECT_EQ(std::vector<std::string>{"GPL"}, kx_module_info(kMod, "license"));
	// Vendor 0x55, device 0x9c, matching the id in the probe log lines.
	EXPECT_EQ(std::vector<std::string>{"pci:v00000055d0000009Csv*sd*bc*sc*i*"},
		  kx_module_info(kMod, "alias"));
	std::vector<std::string> drivers;
	ASSERT_EQ(0, kx_sysfs_list("/sys/bus/pci/drivers", &drivers));
	EXPECT_EQ(std::vector<std::string>{"qvatab"}, drivers);

	// other devices on the bus are not taken
	kx_pci_desc other;
	// Same vendor but another device id, so the driver's id table does not match it.
	other.slot = 7;
	other.vendor = 0x0055;
	other.device = 0x0095;
	ASSERT_NE(nullptr, kx_pci_add(other));
	EXPECT_EQ("", kx_pci_driver_of(kx_pci_find(0, 7, 0)));
	EXPECT_EQ(0, count());
}

TEST_F(Driver, OpenNodeKeepsTheModule)
{
	start({{2, 0x00ff}});
	kx_file *f = nullptr;
	uint32_t major = (uint32_t)qvab_host_major();
	// one minor only: minor 1 is not the driver's, neither its number
	// nor its node
	EXPECT_EQ(-ENXIO, kx_chrdev_open((major << 20) | 1, &f));
	std::vector<std::string> numbers;
	for (const kx_resource &r : kx_resources(kMod))
		if (r.kind == "chrdev_region" || r.kind == "cdev")
			numbers.push_back(r.desc);
	// The region and the cdev both cover minor 0 only, one number.
	EXPECT_EQ((std::vector<std::string>{"chrdev region " + std::to_string(major) +
						    ":0+1 (qvatab)",
					    "cdev " + std::to_string(major) + ":0+1"}),
		  numbers);
	ASSERT_EQ(0, kx_chrdev_open(major << 20, &f));
	// Unload is refused with EBUSY while a node is open.
	EXPECT_EQ(-EBUSY, qvab_host_unload());
	// any number of descriptors, nothing stored per descriptor
	kx_file *g = nullptr;
	// A second open succeeds while the first is still held, and either can issue requests.
	ASSERT_EQ(0, kx_chrdev_open((uint32_t)qvab_host_major() << 20, &g));
	int n = 0;
	EXPECT_EQ(0, kx_chrdev_ioctl(g, QVAB_GET_BOARDS_COUNT, &n, sizeof n));
	EXPECT_EQ(1, n);
	EXPECT_EQ(0, kx_chrdev_close(f));
	EXPECT_EQ(0, kx_chrdev_close(g));
	EXPECT_EQ(0, qvab_host_unload());
}

} // namespace
