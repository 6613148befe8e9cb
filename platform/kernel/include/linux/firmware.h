/* Firmware loader: files come from /lib/firmware (under KX_ROOT). */
#ifndef KX_LINUX_FIRMWARE_H
#define KX_LINUX_FIRMWARE_H
#include <linux/types.h>
#ifdef __cplusplus
extern "C" {
#endif
struct device;
struct firmware {
	size_t size;
	u8 *data;
};
int request_firmware(const struct firmware **fw, const char *name, struct device *device);
void release_firmware(const struct firmware *fw);
#ifdef __cplusplus
}
#endif
#endif
