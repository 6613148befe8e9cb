/* User-space access.  The stand-in knows which host ranges are the
 * calling process's memory; anything else fails like a bad pointer. */
#ifndef KX_ASM_UACCESS_H
#define KX_ASM_UACCESS_H
#include <linux/types.h>
#include <linux/errno.h>
#ifdef __cplusplus
extern "C" {
#endif
/* The values passed as the first argument of access_ok. */
#define VERIFY_READ 0
#define VERIFY_WRITE 1
int kx_access_ok(int type, const void __user *addr, unsigned long size);
/* The cast lets access_ok take any pointer type. */
#define access_ok(type, addr, size) kx_access_ok((type), (const void __user *)(addr), (size))
/* Both return the number of bytes that could not be copied. */
unsigned long copy_to_user(void __user *to, const void *from, unsigned long n);
unsigned long copy_from_user(void *to, const void __user *from, unsigned long n);
unsigned long clear_user(void __user *to, unsigned long n);
/* The value is first converted to the pointee type, then sizeof(*ptr) bytes are copied; any byte
   not copied gives -EFAULT, else 0. A GCC statement expression, so that result is the macro's
   value. */
#define put_user(x, ptr)                                                          \
	({                                                                        \
		__typeof__(*(ptr)) kx_pu_val = (x);                               \
		copy_to_user((ptr), &kx_pu_val, sizeof(kx_pu_val)) ? -EFAULT : 0; \
	})
/* x is assigned only when all sizeof(*ptr) bytes arrived; on -EFAULT it keeps its previous value. */
#define get_user(x, ptr)                                                                    \
	({                                                                                  \
		__typeof__(*(ptr)) kx_gu_val;                                               \
		int kx_gu_err =                                                             \
			copy_from_user(&kx_gu_val, (ptr), sizeof(kx_gu_val)) ? -EFAULT : 0; \
		if (!kx_gu_err)                                                             \
			(x) = kx_gu_val;                                                    \
		kx_gu_err;                                                                  \
	})
#ifdef __cplusplus
}
#endif
#endif
