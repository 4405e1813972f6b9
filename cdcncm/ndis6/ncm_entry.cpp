// Driver entry: the debug level, the pool of 127 adapter records, the
// framework driver (no device add: NDIS owns the devices) and the
// registration with NDIS; and unload.
#include "cdcncm/ndis6/ncm.h"

namespace x9trzvncm {
namespace {

// Driver-wide state. The pool lock guards only the SlotInUse flags.
PADAPTER_CONTEXT AdapterPool[NCM_ADAPTER_POOL_SIZE];
NDIS_SPIN_LOCK PoolLock;
NDIS_HANDLE MiniportDriverHandle;
WDFDRIVER FrameworkDriver;
ULONG DebugLevel;

// Reads a DWORD from a fixed machine key. If the key or the value is missing, or the value cannot
// be read, DebugLevel stays 0.
void ReadDebugLevel()
{
    DebugLevel = 0;
    UNICODE_STRING keyName;
    UNICODE_STRING valueName;
    RtlInitUnicodeString(&keyName, u"\\REGISTRY\\MACHINE\\SOFTWARE\\ostrelTest");
    RtlInitUnicodeString(&valueName, u"ZvNcmDbgLvl");
    WDFKEY key = nullptr;
    if (!NT_SUCCESS(WdfRegistryOpenKey(nullptr, &keyName, KEY_QUERY_VALUE, WDF_NO_OBJECT_ATTRIBUTES, &key))) {
        return;
    }
    ULONG value = 0;
    if (NT_SUCCESS(WdfRegistryQueryValue(key, &valueName, sizeof(value), &value, nullptr, nullptr))) {
        DebugLevel = value;
    }
    WdfRegistryClose(key);
}

// Frees every pool record no adapter owns.
void FreeUnusedPoolRecords()
{
    // Records still marked in use are left for their adapters.
    for (ULONG index = 0; index < NCM_ADAPTER_POOL_SIZE; ++index) {
        if (AdapterPool[index] != nullptr && AdapterPool[index]->SlotInUse == 0) {
            NdisFreeMemory(AdapterPool[index], sizeof(ADAPTER_CONTEXT), 0);
            AdapterPool[index] = nullptr;
        }
    }
}

} // namespace

ULONG NcmDebugLevel() { return DebugLevel; }

// Prints only when Bit is set in DebugLevel, eight bytes per line. For example, 10 bytes print as
// a line of 8 and a line of 2.
void NcmDump(ULONG Bit, const void* Bytes, ULONG Length)
{
    if ((DebugLevel & Bit) == 0 || Length == 0) {
        return;
    }
    const auto* bytes = static_cast<const UCHAR*>(Bytes);
    DbgPrint("----dump size %d----\n", static_cast<int>(Length));
    for (ULONG i = 0; i < Length; ++i) {
        DbgPrint((i % 8 == 7 || i + 1 == Length) ? "0x%02x\n" : "0x%02x ", bytes[i]);
    }
    DbgPrint("----dump end----\n");
}

PADAPTER_CONTEXT NcmTakePoolRecord()
{
    // The NCM_DEBUG_FIRST_RECORD_ONLY bit limits the search to record 0, so a second adapter gets
    // null.
    const ULONG candidates = (DebugLevel & NCM_DEBUG_FIRST_RECORD_ONLY) != 0 ? 1 : NCM_ADAPTER_POOL_SIZE;
    PADAPTER_CONTEXT taken = nullptr;
    NdisAcquireSpinLock(&PoolLock);
    for (ULONG index = 0; index < candidates; ++index) {
        PADAPTER_CONTEXT record = AdapterPool[index];
        if (record != nullptr && record->SlotInUse == 0) {
            // Zeroing under the lock clears the previous owner's state; SlotInUse and SlotIndex
            // are set after it.
            NdisZeroMemory(record, sizeof(ADAPTER_CONTEXT));
            record->SlotInUse = 1;
            record->SlotIndex = index;
            taken = record;
            break;
        }
    }
    NdisReleaseSpinLock(&PoolLock);
    // Null when every candidate is taken or has been freed.
    return taken;
}

// Only the flag is cleared; the memory stays in the pool for the next adapter.
void NcmReturnPoolRecord(PADAPTER_CONTEXT Adapter)
{
    NdisAcquireSpinLock(&PoolLock);
    Adapter->SlotInUse = 0;
    NdisReleaseSpinLock(&PoolLock);
}

// Out-of-range indexes give null, and so do records that were freed.
PADAPTER_CONTEXT NcmPoolRecord(ULONG Index) { return Index < NCM_ADAPTER_POOL_SIZE ? AdapterPool[Index] : nullptr; }

NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PCUNICODE_STRING RegistryPath)
{
    ReadDebugLevel();
    for (auto& record : AdapterPool) {
        record = nullptr;
    }
    NdisAllocateSpinLock(&PoolLock);
    MiniportDriverHandle = nullptr;
    FrameworkDriver = nullptr;

    NTSTATUS status = STATUS_SUCCESS;
    // Allocates all 127 records up front. The first failure stops the loop, and the records
    // already made are freed by FreeUnusedPoolRecords below.
    for (ULONG index = 0; index < NCM_ADAPTER_POOL_SIZE && NT_SUCCESS(status); ++index) {
        PVOID memory = nullptr;
        status = NdisAllocateMemoryWithTag(&memory, sizeof(ADAPTER_CONTEXT), NCM_TAG_ADAPTER);
        if (NT_SUCCESS(status)) {
            NdisZeroMemory(memory, sizeof(ADAPTER_CONTEXT));
            AdapterPool[index] = static_cast<PADAPTER_CONTEXT>(memory);
        }
    }
    if (NT_SUCCESS(status)) {
        WDF_DRIVER_CONFIG config;
        WDF_DRIVER_CONFIG_INIT(&config, nullptr);
        // The framework leaves the driver object's dispatch table alone, so NDIS keeps it.
        config.DriverInitFlags |= WdfDriverInitNoDispatchOverride;
        config.DriverPoolTag = NCM_TAG_DRIVER;
        status = WdfDriverCreate(DriverObject, RegistryPath, WDF_NO_OBJECT_ATTRIBUTES, &config, &FrameworkDriver);
    }
    UCHAR revision = 0;
    UCHAR minor = 0;
    if (NT_SUCCESS(status)) {
        const UINT version = NdisGetVersion();
        // NDIS versions from 6.0 up to but not including 6.20 register with revision 1 and minor
        // 0. Exactly 6.20 uses revision 2 and minor 20. Any other version fails the load.
        if (version >= NDIS_VERSION_6_0 && version < NDIS_VERSION_6_20) {
            revision = NDIS_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_1;
        } else if (version == NDIS_VERSION_6_20) {
            revision = NDIS_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_2;
            minor = 20;
        } else {
            status = STATUS_UNSUCCESSFUL;
        }
    }
    if (NT_SUCCESS(status)) {
        NDIS_MINIPORT_DRIVER_CHARACTERISTICS characteristics;
        NdisZeroMemory(&characteristics, sizeof(characteristics));
        characteristics.Header.Type = NDIS_OBJECT_TYPE_MINIPORT_DRIVER_CHARACTERISTICS;
        characteristics.Header.Revision = revision;
        characteristics.Header.Size = revision == NDIS_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_2
                                          ? NDIS_SIZEOF_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_2
                                          : NDIS_SIZEOF_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_1;
        characteristics.MajorNdisVersion = 6;
        characteristics.MinorNdisVersion = minor;
        characteristics.MajorDriverVersion = 1;
        characteristics.MinorDriverVersion = 0;
        characteristics.Flags = NDIS_WDM_DRIVER;
        characteristics.SetOptionsHandler = NcmSetOptions;
        characteristics.InitializeHandlerEx = NcmInitializeEx;
        characteristics.HaltHandlerEx = NcmHaltEx;
        characteristics.UnloadHandler = NcmDriverUnload;
        characteristics.PauseHandler = NcmPause;
        characteristics.RestartHandler = NcmRestart;
        characteristics.OidRequestHandler = NcmOidRequest;
        characteristics.SendNetBufferListsHandler = NcmSendNetBufferLists;
        characteristics.ReturnNetBufferListsHandler = NcmReturnNetBufferLists;
        characteristics.CancelSendHandler = NcmCancelSend;
        characteristics.CheckForHangHandlerEx = NcmCheckForHangEx;
        characteristics.ResetHandlerEx = NcmResetEx;
        characteristics.DevicePnPEventNotifyHandler = NcmDevicePnPEventNotify;
        characteristics.ShutdownHandlerEx = NcmShutdownEx;
        characteristics.CancelOidRequestHandler = NcmCancelOidRequest;
        status = NdisMRegisterMiniportDriver(DriverObject, RegistryPath, nullptr, &characteristics,
                                             &MiniportDriverHandle);
    }
    if (NT_SUCCESS(status)) {
        return STATUS_SUCCESS;
    }
    // Any failure frees the pool records and replaces the specific status with
    // STATUS_UNSUCCESSFUL.
    FreeUnusedPoolRecords();
    return STATUS_UNSUCCESSFUL;
}

NDIS_STATUS NcmSetOptions(NDIS_HANDLE, NDIS_HANDLE) { return NDIS_STATUS_SUCCESS; }

// Unloads the framework first, then deregisters from NDIS, then frees the records no adapter
// holds, and finally frees the pool lock.
void NcmDriverUnload(PDRIVER_OBJECT)
{
    if (FrameworkDriver != nullptr) {
        WdfDriverMiniportUnload(FrameworkDriver);
    }
    NdisMDeregisterMiniportDriver(MiniportDriverHandle);
    FreeUnusedPoolRecords();
    NdisFreeSpinLock(&PoolLock);
}

} // namespace x9trzvncm
