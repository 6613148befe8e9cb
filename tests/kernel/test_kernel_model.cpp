// Kernel stand-in with the SHDSL card model: a device that leaves the bus
// while a driver still maps it keeps its model until the mapping goes, so
// the leak is reported at unload and the model is never used once freed.
#include <gtest/gtest.h>

#include <kx/kx.h>
#include <sdfe4.h>

#include <string>

namespace {

TEST(CardModel, MappingKeptAfterRemovalIsALeakNotAUseAfterFree)
{
	kx_boot(0);
	ASSERT_EQ(0, kx_module_load(KXT_CARD_LEAK_MAP));
	sdfe4_config cfg;
	cfg.slot = 2;
	sdfe4 *c = sdfe4_add(cfg);
	ASSERT_NE(nullptr, c);
	EXPECT_EQ("kxt_card", kx_pci_driver_of(c->pdev));
	sdfe4_remove(c); // the driver's removal keeps its mapping
	EXPECT_EQ(nullptr, kx_pci_find(0, 2, 0));
	EXPECT_EQ(1, kx_module_unload("kxt_card_leak_map"));
	EXPECT_NE(std::string::npos, kx_log().find("<3>kx: kxt_card_leak_map: unload left ioremap"))
		<< kx_log();
	EXPECT_EQ(1, kx_leaks_take());
	EXPECT_TRUE(kx_resources().empty());
	EXPECT_EQ(0, kx_halt());
}

} // namespace
