// Net buffer lists, net buffers and memory descriptor lists: how frames
// travel between a miniport and the network stack. A list holds one or more
// net buffers (one frame each); a net buffer's data starts CurrentMdlOffset
// bytes into CurrentMdl and runs DataLength bytes through the descriptors
// chained after it. Pools hand lists and net buffers to a miniport; the
// platform knows who owns each one (the miniport, or the stack it was
// indicated to) and reports every use that breaks that ownership.
#pragma once

#include "platform/ndis/ndis_types.h"

// Memory descriptor list. ByteCount bytes at MappedSystemVa.
struct MDL {
    MDL* Next;
    USHORT Size;
    USHORT MdlFlags;
    PVOID MappedSystemVa;
    PVOID StartVa;
    ULONG ByteCount;
    ULONG ByteOffset;
};
using PMDL = MDL*;

inline constexpr USHORT MDL_MAPPED_TO_SYSTEM_VA = 0x0001;
inline constexpr USHORT MDL_SOURCE_IS_NONPAGED_POOL = 0x0004;

enum MEMORY_CACHING_TYPE { MmNonCached = 0, MmCached = 1, MmWriteCombined = 2 };
enum MM_PAGE_PRIORITY { LowPagePriority = 0, NormalPagePriority = 16, HighPagePriority = 32 };

// Maps the descriptor's pages into system space; null when they cannot be
// mapped (a test arms "MmMapLockedPagesSpecifyCache" to make it so).
PVOID MmMapLockedPagesSpecifyCache(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode, MEMORY_CACHING_TYPE CacheType,
                                   PVOID RequestedAddress, ULONG BugCheckOnFailure, MM_PAGE_PRIORITY Priority);
inline ULONG MmGetMdlByteCount(PMDL Mdl) { return Mdl->ByteCount; }

PMDL NdisAllocateMdl(NDIS_HANDLE NdisHandle, PVOID VirtualAddress, UINT Length);
void NdisFreeMdl(PMDL Mdl);

struct NET_BUFFER {
    NET_BUFFER* Next;
    PMDL CurrentMdl;
    ULONG CurrentMdlOffset;
    ULONG DataLength;
    PMDL MdlChain;
    ULONG DataOffset;
    PVOID MiniportReserved[4];
    PVOID ProtocolReserved[6];
    NDIS_HANDLE NdisPoolHandle;
};
using PNET_BUFFER = NET_BUFFER*;

enum NDIS_NET_BUFFER_LIST_INFO { TcpIpChecksumNetBufferListInfo = 0, NetBufferListCancelId = 8, MaxNetBufferListInfo = 20 };

struct NET_BUFFER_LIST {
    NET_BUFFER_LIST* Next;
    PNET_BUFFER FirstNetBuffer;
    NDIS_HANDLE SourceHandle;
    NDIS_HANDLE NdisPoolHandle;
    PVOID ProtocolReserved[4];
    PVOID MiniportReserved[2];
    PVOID Scratch;
    ULONG Flags;
    NDIS_STATUS Status;
    PVOID NetBufferListInfo[MaxNetBufferListInfo];
};
using PNET_BUFFER_LIST = NET_BUFFER_LIST*;

inline PNET_BUFFER_LIST& NET_BUFFER_LIST_NEXT_NBL(PNET_BUFFER_LIST List) { return List->Next; }
inline PNET_BUFFER& NET_BUFFER_LIST_FIRST_NB(PNET_BUFFER_LIST List) { return List->FirstNetBuffer; }
inline NDIS_STATUS& NET_BUFFER_LIST_STATUS(PNET_BUFFER_LIST List) { return List->Status; }
inline PVOID* NET_BUFFER_LIST_MINIPORT_RESERVED(PNET_BUFFER_LIST List) { return List->MiniportReserved; }
inline PVOID& NDIS_GET_NET_BUFFER_LIST_CANCEL_ID(PNET_BUFFER_LIST List) { return List->NetBufferListInfo[NetBufferListCancelId]; }
inline void NDIS_SET_NET_BUFFER_LIST_CANCEL_ID(PNET_BUFFER_LIST List, PVOID CancelId)
{
    List->NetBufferListInfo[NetBufferListCancelId] = CancelId;
}
inline PNET_BUFFER& NET_BUFFER_NEXT_NB(PNET_BUFFER Buffer) { return Buffer->Next; }
inline PMDL& NET_BUFFER_FIRST_MDL(PNET_BUFFER Buffer) { return Buffer->MdlChain; }
inline PMDL& NET_BUFFER_CURRENT_MDL(PNET_BUFFER Buffer) { return Buffer->CurrentMdl; }
inline ULONG& NET_BUFFER_CURRENT_MDL_OFFSET(PNET_BUFFER Buffer) { return Buffer->CurrentMdlOffset; }
inline ULONG& NET_BUFFER_DATA_LENGTH(PNET_BUFFER Buffer) { return Buffer->DataLength; }
inline ULONG& NET_BUFFER_DATA_OFFSET(PNET_BUFFER Buffer) { return Buffer->DataOffset; }
inline PVOID* NET_BUFFER_MINIPORT_RESERVED(PNET_BUFFER Buffer) { return Buffer->MiniportReserved; }

struct NET_BUFFER_LIST_POOL_PARAMETERS {
    NDIS_OBJECT_HEADER Header;
    UCHAR ProtocolId;
    BOOLEAN fAllocateNetBuffer;
    USHORT ContextSize;
    ULONG PoolTag;
    ULONG DataSize;
};
using PNET_BUFFER_LIST_POOL_PARAMETERS = NET_BUFFER_LIST_POOL_PARAMETERS*;
inline constexpr UCHAR NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1 = 1;
inline constexpr USHORT NDIS_SIZEOF_NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1 = sizeof(NET_BUFFER_LIST_POOL_PARAMETERS);

struct NET_BUFFER_POOL_PARAMETERS {
    NDIS_OBJECT_HEADER Header;
    ULONG PoolTag;
    ULONG DataSize;
};
using PNET_BUFFER_POOL_PARAMETERS = NET_BUFFER_POOL_PARAMETERS*;
inline constexpr UCHAR NET_BUFFER_POOL_PARAMETERS_REVISION_1 = 1;
inline constexpr USHORT NDIS_SIZEOF_NET_BUFFER_POOL_PARAMETERS_REVISION_1 = sizeof(NET_BUFFER_POOL_PARAMETERS);

inline constexpr UCHAR NDIS_PROTOCOL_ID_DEFAULT = 0x00;

NDIS_HANDLE NdisAllocateNetBufferListPool(NDIS_HANDLE NdisHandle, PNET_BUFFER_LIST_POOL_PARAMETERS Parameters);
void NdisFreeNetBufferListPool(NDIS_HANDLE PoolHandle);
PNET_BUFFER_LIST NdisAllocateNetBufferList(NDIS_HANDLE PoolHandle, USHORT ContextSize, USHORT ContextBackFill);
void NdisFreeNetBufferList(PNET_BUFFER_LIST NetBufferList);

NDIS_HANDLE NdisAllocateNetBufferPool(NDIS_HANDLE NdisHandle, PNET_BUFFER_POOL_PARAMETERS Parameters);
void NdisFreeNetBufferPool(NDIS_HANDLE PoolHandle);
PNET_BUFFER NdisAllocateNetBuffer(NDIS_HANDLE PoolHandle, PMDL MdlChain, ULONG DataOffset, SIZE_T DataLength);
void NdisFreeNetBuffer(PNET_BUFFER NetBuffer);
