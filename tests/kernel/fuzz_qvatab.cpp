// Fuzz target: board sets, hot-plug, module reloads, requests with any
// number and record bytes, and /proc reads in any chunk size, against
// drv_qvatab on the kernel stand-in.  Any misuse report of the stand-in or
// an answer outside the driver's contract aborts.
#include <qvatab_host.h>
#include <qvatab.h>
#include <kx/kx.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Byte cursor over the fuzz input. take() hands out the next byte and returns false once the input
// is used up. On false it leaves *b as it was, so each caller's starting value acts as the default
// for missing bytes.
struct input {
	const uint8_t *p;
	size_t n;
	bool take(uint8_t *b)
	{
		if (!n)
			return false;
		*b = *p++;
		n--;
		return true;
	}
};

void check(bool ok, const char *what)
{
	if (!ok) {
		fprintf(stderr, "contract broken: %s\n", what);
		abort();
	}
}

// Walks the text line by line. Every line, the last one included, must end in '\n'. Only the
// colon's position is checked (2 or 3, so two or three characters before it), not whether those
// characters are digits. An empty text passes.
void check_channels(const std::string &t)
{
	// lines "NN:KIND\n", NN of two or three digits
	size_t pos = 0;
	while (pos < t.size()) {
		size_t nl = t.find('\n', pos);
		check(nl != std::string::npos, "channels line ends with a newline");
		std::string line = t.substr(pos, nl - pos);
		size_t colon = line.find(':');
		check(colon >= 2 && colon <= 3, "channels port field");
		std::string kind = line.substr(colon + 1);
		check(kind == "FXO" || kind == "VF" || kind == "FXS", "channels kind");
		pos = nl + 1;
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	input in{data, size};
	// The low three bits of the first byte ask for up to 7 boards, each taking three more bytes.
	// For example, 0x0B asks for 3. On short input the loop stops early, and n counts only the
	// boards that got all three bytes.
	uint8_t nb = 0;
	in.take(&nb);
	qvab_board boards[8];
	int n = 0;
	for (int i = 0; i < (nb & 7); i++) {
		uint8_t slot = 0, lo = 0, hi = 0;
		if (!in.take(&slot) || !in.take(&lo) || !in.take(&hi))
			break;
		// The slot is masked to 0..31. The subsystem id is built low byte first: lo=0x34 and
		// hi=0x12 give 0x1234.
		boards[n].slot = slot & 31;
		boards[n].subsystem_id = (unsigned)lo | ((unsigned)hi << 8);
		n++;
	}
	kx_log_echo(false);
	int rc = qvab_host_start(boards, n);
	// -EEXIST is accepted as a load result too.
	check(rc == 0 || rc == -EEXIST, "driver loads");
	// -1 means the board count is unknown. It is set again after each unload or reload and after a
	// bad-pointer count request, so the index check at 114 never uses a stale count.
	int count = -1;
	uint8_t op;
	for (int steps = 0; steps < 64 && in.take(&op); steps++) {
		int err = 0;
		switch (op % 8) {
		case 0: {
			int v = -1;
			if (qvab_host_ioctl(QVAB_GET_BOARDS_COUNT, &v, sizeof v, &err) == 0) {
				check(v >= 0 && v <= 4, "count 0 to 4");
				count = v;
			}
			break;
		}
		case 1: {
			// The record is filled from the input, with zero for bytes past its end. sent keeps
			// the bytes as sent, so fields the driver must not touch can be compared later.
			board_params_t bp, sent;
			uint8_t *b = (uint8_t *)&bp;
			for (size_t i = 0; i < sizeof bp; i++)
				if (!in.take(&b[i]))
					b[i] = 0;
			sent = bp;
			uint8_t len = 0;
			in.take(&len);
			// An odd len sends the whole record. An even one sends len % 57 bytes: len=60 gives 3.
			size_t give = (len & 1) ? sizeof bp : (size_t)(len % 57);
			if (qvab_host_ioctl(QVAB_GET_BOARD_PARAMS, &bp, give, &err) != 0) {
				// The expected errno depends on the module state: EPERM while loaded, ENODEV when
				// not.
				check(err == (qvab_host_loaded() ? EPERM : ENODEV),
				      "failed request reports EPERM");
				break;
			}
			check(give == sizeof bp, "short record refused");
			check(bp.index == sent.index && bp.reserved == sent.reserved,
			      "bytes 0 and 3 kept");
			if (!bp.present) {
				sent.present = 0;
				check(memcmp(&bp, &sent, sizeof bp) == 0,
				      "absent board: only present changes");
				break;
			}
			check(bp.present == 1 && bp.changed <= 1, "flags");
			// The index is held against the count only when a count is known and the changed flag
			// is clear.
			if (count >= 0 && !bp.changed)
				check(bp.index < count, "present index below the count");
			// Each of the four positions: type 0..3, access mode 5, odd port one above even with
			// 8-bit wrap (even 255 needs odd 0), byte 11 kept, and base addresses 0x100 apart
			// (devs[2] sits at devs[0] + 0x200).
			for (int j = 0; j < 4; j++) {
				check(bp.devs[j].type <= 3 && bp.devs[j].access_mode == 5,
				      "position record");
				check((uint8_t)(bp.devs[j].even_port + 1) == bp.devs[j].odd_port,
				      "odd after even");
				check(bp.devs[j].reserved == sent.devs[j].reserved, "byte 11 kept");
				check(bp.devs[j].base_addr ==
					      bp.devs[0].base_addr + 0x100u * (unsigned)j,
				      "base step");
			}
			break;
		}
		case 2: {
			uint8_t c[4] = {0, 0, 0, 0};
			for (auto &x : c)
				in.take(&x);
			uint32_t cmd;
			// The four input bytes form the command in host byte order. Any value other than the
			// two known requests must get -1.
			memcpy(&cmd, c, 4);
			int v = 0;
			int r = qvab_host_ioctl(cmd, &v, sizeof v, &err);
			if (cmd != QVAB_GET_BOARDS_COUNT && cmd != QVAB_GET_BOARD_PARAMS)
				check(r == -1, "unknown request refused");
			break;
		}
		case 3: {
			uint8_t chunk = 1, which = 0;
			in.take(&chunk);
			in.take(&which);
			std::string a, b;
			const char *path = (which & 1) ? "/proc/driver/qvatab/major"
						       : "/proc/driver/qvatab/channels";
			int r1 = kx_proc_cat(path, &a, 4096);
			// The file is read once in 4096-byte chunks and once in chunks of the fuzzed size,
			// where 0 becomes 1. Results and texts must agree.
			int r2 = kx_proc_cat(path, &b, (size_t)(chunk ? chunk : 1));
			check(r1 == r2, "same result in any chunk size");
			if (r1 == 0) {
				check(a == b, "chunks reassemble the text");
				if (!(which & 1))
					check_channels(a);
			}
			break;
		}
		case 4: {
			uint8_t slot = 0, lo = 0;
			in.take(&slot);
			in.take(&lo);
			// The hot-plugged board's subsystem id comes from one byte only, so it stays below
			// 256.
			qvab_host_add_board({slot & 31, lo});
			break;
		}
		case 5: {
			uint8_t slot = 0;
			in.take(&slot);
			qvab_host_remove_board(slot & 31);
			break;
		}
		// Toggles the module. The count is dropped because a reload may see other boards.
		case 6:
			if (qvab_host_loaded())
				check(qvab_host_unload() == 0, "unload leaves nothing");
			else
				qvab_host_load();
			count = -1;
			break;
		case 7: {
			uint8_t which = 0;
			in.take(&which);
			unsigned long req =
				(which & 1) ? QVAB_GET_BOARD_PARAMS : QVAB_GET_BOARDS_COUNT;
			check(qvab_host_ioctl_bad_pointer(req, &err) == -1, "bad pointer refused");
			if (req == QVAB_GET_BOARDS_COUNT && qvab_host_loaded())
				count = -1; /* the changed flag is cleared all the same */
			break;
		}
		}
	}
	// Checked after all the steps, so a misuse in any step fails the run.
	check(kx_bug_count() == 0, "no misuse of the kernel");
	if (qvab_host_loaded())
		check(qvab_host_unload() == 0, "final unload leaves nothing");
	check(kx_resources().empty(), "nothing held after unload");
	/* every unload and reload of the run counts, and BUGs of the last one */
	check(qvab_host_stop() == 0, "no BUG and nothing left at any unload");
	return 0;
}
