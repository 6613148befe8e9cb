/*
 * Mutexes built on a semaphore with count 1: lock is down, unlock is up, and trylock negates
 * down_trylock so it returns nonzero on success.
 */
#ifndef KX_LINUX_MUTEX_H
#define KX_LINUX_MUTEX_H
#include <asm/semaphore.h>
struct mutex {
	struct semaphore sem;
};
#define DEFINE_MUTEX(name) struct mutex name = {KX_SEM_INIT(name.sem, 1)}
#define mutex_init(m) sema_init(&(m)->sem, 1)
#define mutex_lock(m) down(&(m)->sem)
#define mutex_lock_interruptible(m) down_interruptible(&(m)->sem)
#define mutex_trylock(m) (!down_trylock(&(m)->sem))
#define mutex_unlock(m) up(&(m)->sem)
#endif
