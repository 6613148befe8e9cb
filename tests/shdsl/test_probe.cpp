// Card probe and removal, chip bring-up and firmware download.
#include "lintra_fixture.h"

#include <cstring>

namespace {

TEST_F(Lintra, ProbeBootsTheChipAndConfiguresFourChannels)
{
	sdfe4 *c = card(2);
	std::string log = kx_log();
	EXPECT_TRUE(has(log, "<5>Load lintra driver\n"));
	EXPECT_TRUE(c->dfe.booted);
	EXPECT_TRUE(c->idc.booted);
	EXPECT_EQ(6144u, c->dfe.blocks);
	EXPECT_EQ(5634u, c->idc.blocks);
	EXPECT_FALSE(has(log, "to fast")) << log;
	std::vector<std::string> devs = kx_netdevs();
	EXPECT_EQ((std::vector<std::string>{"dsl00", "dsl01", "dsl02", "dsl03"}), devs);
	EXPECT_EQ(4u, sdfe4_cmds(c, 0x008).size());
	EXPECT_EQ(4u, sdfe4_cmds(c, 0x020).size());
	EXPECT_EQ(4u, sdfe4_cmds(c, 0x160).size());
}

} // namespace
