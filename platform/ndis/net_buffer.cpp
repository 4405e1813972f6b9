// Pools of net buffer lists and net buffers, memory descriptor lists, and
// the mapping of a descriptor into system space. A list or net buffer
// belongs to its pool until freed; a list that the stack holds (indicated,
// not returned) cannot be freed.
#include "platform/ndis/ndis_core.h"

#include "platform/platform.h"
#include "platform/verifier/verifier.h"

#include <map>

namespace platform::ndis {
namespace {

using Kind = Ndis::Resource::Kind;

// Storage behind a net buffer list pool handle. The handle is the pool's own address, and Lists
// owns each list allocated from the pool until NdisFreeNetBufferList erases it.
struct ListPool {
    // The driver or adapter the pool was allocated for. NdisFreeNetBufferList asks it, when it is
    // not a driver handle, to reclaim a list from the stack before freeing it.
    void* Owner = nullptr;
    NET_BUFFER_LIST_POOL_PARAMETERS Parameters{};
    // Keyed by the raw pointer handed out, so a free can both check that the pool holds the list
    // and destroy it with one erase.
    std::map<PNET_BUFFER_LIST, std::unique_ptr<NET_BUFFER_LIST>> Lists;
    std::map<PNET_BUFFER_LIST, NDIS_HANDLE> OwnNetBuffers; // allocated with the list
};

// Storage behind a net buffer pool handle. A buffer lives in Buffers until NdisFreeNetBuffer
// erases it, which destroys it.
struct BufferPool {
    void* Owner = nullptr;
    NET_BUFFER_POOL_PARAMETERS Parameters{};
    std::map<PNET_BUFFER, std::unique_ptr<NET_BUFFER>> Buffers;
};

// Looks the handle up among the tracked resources and checks its kind. An unknown pointer, a freed
// pool or a resource of another kind gives nullptr and an InvalidHandle report; the operation name
// only goes into the report text.
template <class Pool>
std::shared_ptr<Pool> FindPool(NDIS_HANDLE handle, Kind kind, const char* operation)
{
    const auto resource = Current().Find(handle);
    if (!resource || resource->What != kind) {
        GetVerifier().Report(VerifierRule::InvalidHandle, std::string(operation) + " with a handle that is no such pool");
        return nullptr;
    }
    return std::static_pointer_cast<Pool>(resource->Storage);
}

// Type must match exactly, but revision and size are minimums. A header with a newer revision, or
// a size larger than the revision-1 size, is accepted.
bool HeaderIs(const NDIS_OBJECT_HEADER& header, UCHAR type, UCHAR revision, USHORT size)
{
    return header.Type == type && header.Revision >= revision && header.Size >= size;
}

} // namespace
} // namespace platform::ndis

using platform::GetVerifier;
using platform::VerifierRule;
using platform::ndis::Current;
using Kind = platform::ndis::Ndis::Resource::Kind;

// A malformed header is reported and gives null. An owner that does not resolve, or an injected
// fault, gives null without a report here. Otherwise the pool is tracked as a NetBufferListPool,
// holding a shared_ptr to it.
NDIS_HANDLE NdisAllocateNetBufferListPool(NDIS_HANDLE NdisHandle, PNET_BUFFER_LIST_POOL_PARAMETERS Parameters)
{
    if (Parameters == nullptr ||
        !platform::ndis::HeaderIs(Parameters->Header, NDIS_OBJECT_TYPE_DEFAULT, NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1,
                                  NDIS_SIZEOF_NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1)) {
        GetVerifier().Report(VerifierRule::InvalidParameter, "NdisAllocateNetBufferListPool with malformed parameters");
        return nullptr;
    }
    void* owner = Current().ResolveOwner(NdisHandle, "NdisAllocateNetBufferListPool");
    // Faults are taken only after the parameters and owner check out, so an injected fault only
    // makes an otherwise valid call fail.
    if (owner == nullptr || platform::Platform::Current().Faults().Take("NdisAllocateNetBufferListPool")) {
        return nullptr;
    }
    auto pool = std::make_shared<platform::ndis::ListPool>();
    pool->Owner = owner;
    pool->Parameters = *Parameters;
    // The handle is the pool's address; Track keys on it, and FindPool later looks it up.
    NDIS_HANDLE handle = pool.get();
    Current().Track(handle, {Kind::NetBufferListPool, owner, 0, pool});
    return handle;
}

void NdisFreeNetBufferListPool(NDIS_HANDLE PoolHandle)
{
    auto pool = platform::ndis::FindPool<platform::ndis::ListPool>(PoolHandle, Kind::NetBufferListPool,
                                                                   "NdisFreeNetBufferListPool");
    if (pool == nullptr) {
        return;
    }
    // Lists still in the pool are reported as a leak, but the pool is untracked regardless.
    if (!pool->Lists.empty()) {
        GetVerifier().Report(VerifierRule::Leak, "NdisFreeNetBufferListPool with " + std::to_string(pool->Lists.size()) +
                                                     " net buffer list(s) not freed");
    }
    Current().Untrack(PoolHandle, Kind::NetBufferListPool);
}

// The two USHORT arguments are ignored. The list is value-initialized with only NdisPoolHandle
// set, which is how NdisFreeNetBufferList finds its pool again.
PNET_BUFFER_LIST NdisAllocateNetBufferList(NDIS_HANDLE PoolHandle, USHORT, USHORT)
{
    auto pool = platform::ndis::FindPool<platform::ndis::ListPool>(PoolHandle, Kind::NetBufferListPool,
                                                                   "NdisAllocateNetBufferList");
    if (pool == nullptr || platform::Platform::Current().Faults().Take("NdisAllocateNetBufferList")) {
        return nullptr;
    }
    auto list = std::make_unique<NET_BUFFER_LIST>();
    list->NdisPoolHandle = PoolHandle;
    PNET_BUFFER_LIST raw = list.get();
    pool->Lists.emplace(raw, std::move(list));
    return raw;
}

void NdisFreeNetBufferList(PNET_BUFFER_LIST NetBufferList)
{
    if (NetBufferList == nullptr) {
        return;
    }
    // The pool is found through the list's own NdisPoolHandle, not through a handle from the
    // caller.
    auto pool = platform::ndis::FindPool<platform::ndis::ListPool>(NetBufferList->NdisPoolHandle,
                                                                   Kind::NetBufferListPool, "NdisFreeNetBufferList");
    // A list the pool does not hold is reported and left alone, so a second free of the same
    // pointer is reported without being acted on.
    if (pool == nullptr || pool->Lists.count(NetBufferList) == 0) {
        GetVerifier().Report(VerifierRule::NetBufferListOwnership,
                             "NdisFreeNetBufferList of a list its pool does not hold (freed twice?)");
        return;
    }
    // For an adapter-owned pool, the adapter first reclaims the list from the stack. If
    // ReclaimFromStack refuses, the list stays in its pool and is not freed.
    if (!Current().IsDriverHandle(pool->Owner)) {
        auto* adapter = static_cast<platform::ndis::Adapter*>(pool->Owner);
        if (!adapter->ReclaimFromStack(NetBufferList)) {
            return;
        }
    }
    // Erasing destroys the list, so the caller's pointer dangles from here on.
    pool->Lists.erase(NetBufferList);
}

// Same steps as NdisAllocateNetBufferListPool, for a pool tracked as NetBufferPool.
NDIS_HANDLE NdisAllocateNetBufferPool(NDIS_HANDLE NdisHandle, PNET_BUFFER_POOL_PARAMETERS Parameters)
{
    if (Parameters == nullptr ||
        !platform::ndis::HeaderIs(Parameters->Header, NDIS_OBJECT_TYPE_DEFAULT, NET_BUFFER_POOL_PARAMETERS_REVISION_1,
                                  NDIS_SIZEOF_NET_BUFFER_POOL_PARAMETERS_REVISION_1)) {
        GetVerifier().Report(VerifierRule::InvalidParameter, "NdisAllocateNetBufferPool with malformed parameters");
        return nullptr;
    }
    void* owner = Current().ResolveOwner(NdisHandle, "NdisAllocateNetBufferPool");
    if (owner == nullptr || platform::Platform::Current().Faults().Take("NdisAllocateNetBufferPool")) {
        return nullptr;
    }
    auto pool = std::make_shared<platform::ndis::BufferPool>();
    pool->Owner = owner;
    pool->Parameters = *Parameters;
    NDIS_HANDLE handle = pool.get();
    Current().Track(handle, {Kind::NetBufferPool, owner, 0, pool});
    return handle;
}

void NdisFreeNetBufferPool(NDIS_HANDLE PoolHandle)
{
    auto pool = platform::ndis::FindPool<platform::ndis::BufferPool>(PoolHandle, Kind::NetBufferPool, "NdisFreeNetBufferPool");
    if (pool == nullptr) {
        return;
    }
    if (!pool->Buffers.empty()) {
        GetVerifier().Report(VerifierRule::Leak, "NdisFreeNetBufferPool with " + std::to_string(pool->Buffers.size()) +
                                                     " net buffer(s) not freed");
    }
    Current().Untrack(PoolHandle, Kind::NetBufferPool);
}

// The MDL chain is only referenced, not copied. DataOffset is resolved into CurrentMdl and
// CurrentMdlOffset so readers can start there.
PNET_BUFFER NdisAllocateNetBuffer(NDIS_HANDLE PoolHandle, PMDL MdlChain, ULONG DataOffset, SIZE_T DataLength)
{
    auto pool = platform::ndis::FindPool<platform::ndis::BufferPool>(PoolHandle, Kind::NetBufferPool, "NdisAllocateNetBuffer");
    if (pool == nullptr || platform::Platform::Current().Faults().Take("NdisAllocateNetBuffer")) {
        return nullptr;
    }
    auto buffer = std::make_unique<NET_BUFFER>();
    buffer->NdisPoolHandle = PoolHandle;
    buffer->MdlChain = MdlChain;
    buffer->DataOffset = DataOffset;
    buffer->DataLength = static_cast<ULONG>(DataLength);
    // The current descriptor is the one the data offset falls in.
    PMDL current = MdlChain;
    ULONG offset = DataOffset;
    // Skips whole descriptors the offset lies past. With MDLs of 100 and 60 bytes and DataOffset
    // 130, the first is skipped, leaving the second with offset 30. DataOffset 100 gives the
    // second with offset 0. The loop never steps past the last MDL, and a null chain gives a null
    // CurrentMdl with the offset unchanged.
    while (current != nullptr && offset >= current->ByteCount && current->Next != nullptr) {
        offset -= current->ByteCount;
        current = current->Next;
    }
    buffer->CurrentMdl = current;
    buffer->CurrentMdlOffset = offset;
    PNET_BUFFER raw = buffer.get();
    pool->Buffers.emplace(raw, std::move(buffer));
    return raw;
}

// Null is ignored. Erasing destroys the NET_BUFFER but not the MDL chain it points at. A buffer
// its pool does not hold is reported.
void NdisFreeNetBuffer(PNET_BUFFER NetBuffer)
{
    if (NetBuffer == nullptr) {
        return;
    }
    auto pool = platform::ndis::FindPool<platform::ndis::BufferPool>(NetBuffer->NdisPoolHandle, Kind::NetBufferPool,
                                                                     "NdisFreeNetBuffer");
    if (pool == nullptr || pool->Buffers.erase(NetBuffer) == 0) {
        GetVerifier().Report(VerifierRule::InvalidParameter, "NdisFreeNetBuffer of a net buffer its pool does not hold");
    }
}

// The MDL describes the caller's memory in place. It is tracked as Kind::Mdl with Length as its
// size, and the tracker's shared_ptr owns it until NdisFreeMdl.
PMDL NdisAllocateMdl(NDIS_HANDLE NdisHandle, PVOID VirtualAddress, UINT Length)
{
    void* owner = Current().ResolveOwner(NdisHandle, "NdisAllocateMdl");
    if (owner == nullptr || platform::Platform::Current().Faults().Take("NdisAllocateMdl")) {
        return nullptr;
    }
    auto mdl = std::make_shared<MDL>();
    mdl->Size = sizeof(MDL);
    // Miniport memory is nonpaged pool: its address is already a system address.
    mdl->MdlFlags = MDL_SOURCE_IS_NONPAGED_POOL;
    // StartVa and MappedSystemVa are the same address and ByteOffset stays 0. A later
    // MmMapLockedPagesSpecifyCache therefore computes the same address again.
    mdl->MappedSystemVa = VirtualAddress;
    mdl->StartVa = VirtualAddress;
    mdl->ByteCount = Length;
    PMDL raw = mdl.get();
    Current().Track(raw, {Kind::Mdl, owner, Length, mdl});
    return raw;
}

void NdisFreeMdl(PMDL Mdl)
{
    // Untrack failing means the pointer is not a tracked MDL, whether never allocated here or
    // already freed.
    if (!Current().Untrack(Mdl, Kind::Mdl)) {
        GetVerifier().Report(VerifierRule::InvalidParameter, "NdisFreeMdl of a descriptor NDIS did not allocate (or freed twice)");
    }
}

// Mode, cache type, requested address, flags and priority are ignored. The mapping is made once,
// as StartVa plus ByteOffset, and MDL_MAPPED_TO_SYSTEM_VA marks it; later calls return the stored
// address. For example, StartVa p with ByteOffset 16 maps to p+16.
PVOID MmMapLockedPagesSpecifyCache(PMDL MemoryDescriptorList, KPROCESSOR_MODE, MEMORY_CACHING_TYPE, PVOID, ULONG,
                                   MM_PAGE_PRIORITY)
{
    if (MemoryDescriptorList == nullptr || platform::Platform::Current().Faults().Take("MmMapLockedPagesSpecifyCache")) {
        return nullptr;
    }
    if ((MemoryDescriptorList->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA) == 0) {
        MemoryDescriptorList->MappedSystemVa =
            static_cast<std::byte*>(MemoryDescriptorList->StartVa) + MemoryDescriptorList->ByteOffset;
        MemoryDescriptorList->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
    }
    return MemoryDescriptorList->MappedSystemVa;
}
