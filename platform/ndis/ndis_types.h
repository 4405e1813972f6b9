// NDIS 6 basics that a miniport driver is written against: statuses,
// handles, the header every NDIS structure starts with, the version, spin
// locks, memory with pool tags, I/O work items and timer objects. The
// platform provides them on Linux; every asynchronous callback runs from
// the dispatcher.
#pragma once

#include "platform/kernel/event.h"
#include "platform/kernel/ntdef.h"
#include "platform/kernel/ntstatus.h"

#include <cstdint>

using NDIS_STATUS = LONG;
using PNDIS_STATUS = NDIS_STATUS*;
using NDIS_HANDLE = void*;
using PNDIS_HANDLE = NDIS_HANDLE*;
using NDIS_PORT_NUMBER = ULONG;
using UINT = std::uint32_t;
using UINT64 = std::uint64_t;
using ULONG64 = std::uint64_t;
using NDIS_OID = ULONG;
using PBOOLEAN = BOOLEAN*;

inline constexpr NDIS_STATUS NDIS_STATUS_SUCCESS = 0x00000000;
inline constexpr NDIS_STATUS NDIS_STATUS_PENDING = 0x00000103;
inline constexpr NDIS_STATUS NDIS_STATUS_NOT_ACCEPTED = 0x00010003;
inline constexpr NDIS_STATUS NDIS_STATUS_LINK_STATE = 0x40010017;
inline constexpr NDIS_STATUS NDIS_STATUS_FAILURE = static_cast<NDIS_STATUS>(0xC0000001);
inline constexpr NDIS_STATUS NDIS_STATUS_RESOURCES = static_cast<NDIS_STATUS>(0xC000009A);
inline constexpr NDIS_STATUS NDIS_STATUS_NOT_SUPPORTED = static_cast<NDIS_STATUS>(0xC00000BB);
inline constexpr NDIS_STATUS NDIS_STATUS_REQUEST_ABORTED = static_cast<NDIS_STATUS>(0xC001000C);
inline constexpr NDIS_STATUS NDIS_STATUS_INVALID_LENGTH = static_cast<NDIS_STATUS>(0xC0010014);
inline constexpr NDIS_STATUS NDIS_STATUS_BUFFER_TOO_SHORT = static_cast<NDIS_STATUS>(0xC0010016);
inline constexpr NDIS_STATUS NDIS_STATUS_INVALID_OID = static_cast<NDIS_STATUS>(0xC0010017);
inline constexpr NDIS_STATUS NDIS_STATUS_SEND_ABORTED = static_cast<NDIS_STATUS>(0xC023000C);
inline constexpr NDIS_STATUS NDIS_STATUS_PAUSED = static_cast<NDIS_STATUS>(0xC023002A);
inline constexpr NDIS_STATUS NDIS_STATUS_BAD_VERSION = static_cast<NDIS_STATUS>(0xC0010004);
inline constexpr NDIS_STATUS NDIS_STATUS_BAD_CHARACTERISTICS = static_cast<NDIS_STATUS>(0xC0010005);
inline constexpr NDIS_STATUS NDIS_STATUS_INVALID_PARAMETER = static_cast<NDIS_STATUS>(0xC000000D);

// The header every versioned NDIS structure starts with: what it is, which
// revision of it the caller filled, and the size of that revision.
struct NDIS_OBJECT_HEADER {
    UCHAR Type;
    UCHAR Revision;
    USHORT Size;
};
using PNDIS_OBJECT_HEADER = NDIS_OBJECT_HEADER*;

inline constexpr UCHAR NDIS_OBJECT_TYPE_DEFAULT = 0x80;
inline constexpr UCHAR NDIS_OBJECT_TYPE_MINIPORT_INIT_PARAMETERS = 0x81;
inline constexpr UCHAR NDIS_OBJECT_TYPE_DEVICE_OBJECT_ATTRIBUTES = 0x85;
inline constexpr UCHAR NDIS_OBJECT_TYPE_MINIPORT_DRIVER_CHARACTERISTICS = 0x8A;
inline constexpr UCHAR NDIS_OBJECT_TYPE_OID_REQUEST = 0x96;
inline constexpr UCHAR NDIS_OBJECT_TYPE_TIMER_CHARACTERISTICS = 0x97;
inline constexpr UCHAR NDIS_OBJECT_TYPE_STATUS_INDICATION = 0x98;
inline constexpr UCHAR NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES = 0x9E;
inline constexpr UCHAR NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES = 0x9F;

// The NDIS version the machine runs: major in the high 16 bits.
inline constexpr UINT NDIS_VERSION_6_0 = 0x00060000;
inline constexpr UINT NDIS_VERSION_6_20 = 0x00060014;
inline constexpr UINT NDIS_VERSION_6_30 = 0x0006001E;
UINT NdisGetVersion();

// Spin locks. Held only for short list and counter updates; while one is
// held the holder may not wait, indicate or complete anything to NDIS.
struct NDIS_SPIN_LOCK {
    std::uint64_t OwnerContext; // 0: free
    ULONG Initialized;
};
using PNDIS_SPIN_LOCK = NDIS_SPIN_LOCK*;

void NdisAllocateSpinLock(PNDIS_SPIN_LOCK SpinLock);
void NdisFreeSpinLock(PNDIS_SPIN_LOCK SpinLock);
void NdisAcquireSpinLock(PNDIS_SPIN_LOCK SpinLock);
void NdisReleaseSpinLock(PNDIS_SPIN_LOCK SpinLock);
// The same, for callers already at dispatch level.
void NdisDprAcquireSpinLock(PNDIS_SPIN_LOCK SpinLock);
void NdisDprReleaseSpinLock(PNDIS_SPIN_LOCK SpinLock);

// Memory. A driver-wide block (NdisAllocateMemoryWithTag) lives until it is
// freed or the driver unloads; a block allocated for an adapter
// (NdisAllocateMemoryWithTagPriority with its handle) must be freed by its
// halt. Fresh memory holds 0xA5 bytes, as framework memory does.
enum EX_POOL_PRIORITY { LowPoolPriority = 0, NormalPoolPriority = 16, HighPoolPriority = 32 };
NDIS_STATUS NdisAllocateMemoryWithTag(PVOID* VirtualAddress, UINT Length, ULONG Tag);
PVOID NdisAllocateMemoryWithTagPriority(NDIS_HANDLE NdisHandle, UINT Length, ULONG Tag, EX_POOL_PRIORITY Priority);
void NdisFreeMemory(PVOID VirtualAddress, UINT Length, UINT MemoryFlags);
void NdisZeroMemory(PVOID Destination, SIZE_T Length);
void NdisMoveMemory(PVOID Destination, const void* Source, SIZE_T Length);

// Pool tags of the network adapter are written most significant character
// first: 'NCMA' is 0x4E434D41.
constexpr ULONG NdisTag(const char (&tag)[5])
{
    return static_cast<ULONG>(static_cast<UCHAR>(tag[0])) << 24 | static_cast<ULONG>(static_cast<UCHAR>(tag[1])) << 16 |
           static_cast<ULONG>(static_cast<UCHAR>(tag[2])) << 8 | static_cast<ULONG>(static_cast<UCHAR>(tag[3]));
}

// I/O work items: run once per queueing, at passive level, from the
// dispatcher. Queueing an item that is already queued is a fault; freeing
// a queued item takes it off the queue (it never runs).
using NDIS_IO_WORKITEM_ROUTINE = void(PVOID WorkItemContext, NDIS_HANDLE NdisIoWorkItemHandle);
using NDIS_IO_WORKITEM_FUNCTION = NDIS_IO_WORKITEM_ROUTINE*;
NDIS_HANDLE NdisAllocateIoWorkItem(NDIS_HANDLE NdisObjectHandle);
void NdisQueueIoWorkItem(NDIS_HANDLE NdisIoWorkItemHandle, NDIS_IO_WORKITEM_FUNCTION Routine, PVOID WorkItemContext);
void NdisFreeIoWorkItem(NDIS_HANDLE NdisIoWorkItemHandle);

// Timer objects: one-shot or periodic, at dispatch level, from the dispatcher.
using NDIS_TIMER_FUNCTION = void(PVOID SystemSpecific1, PVOID FunctionContext, PVOID SystemSpecific2,
                                 PVOID SystemSpecific3);
using PNDIS_TIMER_FUNCTION = NDIS_TIMER_FUNCTION*;

struct NDIS_TIMER_CHARACTERISTICS {
    NDIS_OBJECT_HEADER Header;
    ULONG AllocationTag;
    PNDIS_TIMER_FUNCTION TimerFunction;
    PVOID FunctionContext;
};
using PNDIS_TIMER_CHARACTERISTICS = NDIS_TIMER_CHARACTERISTICS*;
inline constexpr UCHAR NDIS_TIMER_CHARACTERISTICS_REVISION_1 = 1;
inline constexpr USHORT NDIS_SIZEOF_TIMER_CHARACTERISTICS_REVISION_1 = sizeof(NDIS_TIMER_CHARACTERISTICS);

NDIS_STATUS NdisAllocateTimerObject(NDIS_HANDLE NdisHandle, PNDIS_TIMER_CHARACTERISTICS TimerCharacteristics,
                                    PNDIS_HANDLE pTimerObject);
// DueTime in 100 ns units, negative for relative; MillisecondsPeriod 0 for a
// one-shot timer. Returns TRUE when the timer was already set (it is reset).
BOOLEAN NdisSetTimerObject(NDIS_HANDLE TimerObject, LARGE_INTEGER DueTime, LONG MillisecondsPeriod,
                           PVOID FunctionContext);
// TRUE when a pending firing was cancelled.
BOOLEAN NdisCancelTimerObject(NDIS_HANDLE TimerObject);
void NdisFreeTimerObject(NDIS_HANDLE TimerObject);
