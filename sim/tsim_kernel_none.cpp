/* Built without the kernel stand-in: telsim serves /dev/qvatab itself. */
#include "tsim.h"

int tsim_kernel_start(tsim *, std::string *err)
{
	*err = "built without the kernel stand-in (drivers/telephony)";
	return -1;
}
int tsim_kernel_stop(tsim *s)
{
	s->kernel = false;
	return 0;
}
void tsim_kernel_request(tsim *, uint32_t, const std::vector<uint8_t> &, tsim_req_result *res)
{
	res->result = -1;
	res->err = 1;
}
int tsim_kernel_modprobe(tsim *, bool)
{
	return -1;
}
bool tsim_kernel_loaded(void)
{
	return false;
}
int tsim_kernel_major(void)
{
	return -1;
}
int tsim_kernel_proc(const char *, std::string *)
{
	return -1;
}
std::string tsim_kernel_log(void)
{
	return "";
}
int tsim_kernel_order(tsim *)
{
	return 0;
}
int tsim_kernel_remove_board(int)
{
	return -1;
}
