/*
 * Palisk: a small thread module.
 *
 * A thread is created for one routine and one argument, set going with
 * Thread_Start, waited for with Thread_WaitComplete, told to stop with
 * Thread_Stop and freed with Thread_Release, in that order.
 *
 *   Thread_Create(routine, stackSize, priority, argument, startMode)
 *     stackSize  bytes of stack for the thread; 0 gives the system default.
 *     priority   0 is the normal priority; other values are reserved and
 *                refused.
 *     startMode  PALISK_START_AT_ONCE (1): the routine begins at once;
 *                PALISK_START_ON_DEMAND (2): the routine begins at
 *                Thread_Start.
 *   The routine runs once; its result is kept until Thread_Release.
 *
 *   Thread_Stop on a thread whose routine has not begun ends it without
 *   running the routine; a running routine is not interrupted (PALISK_BUSY
 *   is returned and nothing else happens); on a finished one it does
 *   nothing.
 *
 * All functions return PALISK_OK or a negative PALISK_* code; Thread_Create
 * returns a handle or null.
 */
#ifndef PALISK_PALISK_H
#define PALISK_PALISK_H

#include <stdint.h>

#if defined(_WIN32)
#  if defined(PALISK_BUILDING)
#    define PALISK_API __declspec(dllexport)
#  else
#    define PALISK_API __declspec(dllimport)
#  endif
#else
#  define PALISK_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct PaliskThread* PALISK_HANDLE;
typedef uint32_t (*PaliskRoutine)(void* argument);

#define PALISK_START_AT_ONCE   1
#define PALISK_START_ON_DEMAND 2

#define PALISK_OK           0
#define PALISK_BAD_ARGUMENT (-1) /* null handle or routine, unknown mode */
#define PALISK_BAD_STATE    (-2) /* e.g. Thread_Start twice, or after Thread_Stop */
#define PALISK_BUSY         (-3) /* Thread_Stop while the routine runs */
#define PALISK_NO_THREAD    (-4) /* the system could not create the thread */

PALISK_API PALISK_HANDLE Thread_Create(PaliskRoutine routine, uint32_t stackSize, uint32_t priority,
                                       void* argument, uint32_t startMode);
PALISK_API int32_t Thread_Start(PALISK_HANDLE thread);
/* Returns once the routine has returned (or will never run). */
PALISK_API int32_t Thread_WaitComplete(PALISK_HANDLE thread);
PALISK_API int32_t Thread_Stop(PALISK_HANDLE thread);
/* Waits for the thread to end if needed, then frees the handle. */
PALISK_API int32_t Thread_Release(PALISK_HANDLE thread);

#ifdef __cplusplus
}
#endif

#endif
