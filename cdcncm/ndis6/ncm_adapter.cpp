// One adapter's initialization and halt: the pool record, the attributes
// NDIS is given, the framework device in miniport mode with its USB setup,
// the control device, and every pool the data path uses; halt releases them
// in the opposite order once the adapter has drained.
#include "cdcncm/ndis6/ncm.h"

namespace x9trzvncm {

// The OIDs the adapter lists as supported, in the order NDIS is given them.
const NDIS_OID NcmSupportedOids[NCM_SUPPORTED_OID_COUNT] = {
    0x00010102, 0x00010108, 0x00010109, 0x0001010A, 0x0001010B, 0x0001010C, 0x0001010D, 0x00010116,
    0x0001010E, 0x0001010F, 0x00010110, 0x00010111, 0x00010209, 0x00010208, 0x0001021A, 0x00020101,
    0x00020102, 0x00020106, 0x0002020E, 0x01010101, 0x01010102, 0x01010103, 0x01010104, 0x01020101,
    0x01020102, 0x01020103, 0x01020201, 0x01020202, 0x01020203, 0x01020204, 0x01020205, 0x01020206,
    0x01020207, 0xFD010100, 0xFD010101, 0xFD010102, 0xFD010103, 0xFD010104, 0xFD010106, 0xFD010109,
};

namespace {

// Builds the first attributes NDIS gets and must come before the general attributes. The adapter
// record becomes the miniport context that NDIS hands back to every callback, so NcmHaltEx can
// cast AdapterContext straight back to PADAPTER_CONTEXT. NDIS is asked to check for a hang every
// 10 seconds.
NDIS_STATUS SetRegistrationAttributes(PADAPTER_CONTEXT Adapter)
{
    NDIS_MINIPORT_ADAPTER_ATTRIBUTES attributes;
    NdisZeroMemory(&attributes, sizeof(attributes));
    auto& registration = attributes.RegistrationAttributes;
    registration.Header.Type = NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES;
    registration.Header.Revision = NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES_REVISION_1;
    registration.Header.Size = NDIS_SIZEOF_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES_REVISION_1;
    registration.MiniportAdapterContext = Adapter;
    // NDIS_WDM marks a miniport that reaches its bus through WDM below NDIS, as the framework USB
    // target here does; SURPRISE_REMOVE_OK accepts unplugging without a prior halt.
    registration.AttributeFlags = NDIS_MINIPORT_ATTRIBUTES_NDIS_WDM | NDIS_MINIPORT_ATTRIBUTES_SURPRISE_REMOVE_OK;
    registration.CheckForHangTimeInSeconds = 10;
    registration.InterfaceType = NdisInterfacePNPBus;
    return NdisMSetMiniportAttributes(Adapter->AdapterHandle, &attributes);
}

// Fills the general attributes from the adapter record, so NcmInitializeEx calls it only after
// NcmUsbInit and the defaults it sets. Exactly NDIS 6.20 gets revision 2 with
// PowerManagementCapabilitiesEx; any other version gets revision 1 with the older PNP
// capabilities. Both capability blocks are locals: NDIS reads them during
// NdisMSetMiniportAttributes, before they go out of scope.
NDIS_STATUS SetGeneralAttributes(PADAPTER_CONTEXT Adapter)
{
    const bool ndis620 = NdisGetVersion() == NDIS_VERSION_6_20;
    const BOOLEAN remoteWake = NcmRemoteWakeCapable(Adapter->Device);
    NDIS_PNP_CAPABILITIES pnpCapabilities;
    NdisZeroMemory(&pnpCapabilities, sizeof(pnpCapabilities));
    NDIS_PM_CAPABILITIES pmCapabilities;
    NdisZeroMemory(&pmCapabilities, sizeof(pmCapabilities));
    pmCapabilities.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    pmCapabilities.Header.Revision = NDIS_PM_CAPABILITIES_REVISION_1;
    pmCapabilities.Header.Size = NDIS_SIZEOF_NDIS_PM_CAPABILITIES_REVISION_1;
    // Without remote wake both capability blocks stay zero apart from the header, so no wake is
    // claimed. With it, magic-packet wake is offered down to D2, with one pattern of at most 102
    // bytes.
    if (remoteWake) {
        pnpCapabilities.WakeUpCapabilities.MinMagicPacketWakeUp = NdisDeviceStateD2;
        pmCapabilities.NumTotalWoLPatterns = 1;
        pmCapabilities.MaxWoLPatternSize = 102;
        pmCapabilities.MaxWoLPatternOffset = 0;
        pmCapabilities.MaxWoLPacketSaveBuffer = 102;
        pmCapabilities.MinMagicPacketWakeUp = NdisDeviceStateD2;
    }

    NDIS_MINIPORT_ADAPTER_ATTRIBUTES attributes;
    NdisZeroMemory(&attributes, sizeof(attributes));
    auto& general = attributes.GeneralAttributes;
    general.Header.Type = NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES;
    general.Header.Revision = ndis620 ? NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES_REVISION_2
                                      : NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES_REVISION_1;
    general.Header.Size = ndis620 ? NDIS_SIZEOF_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES_REVISION_2
                                  : NDIS_SIZEOF_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES_REVISION_1;
    general.Flags = 0;
    general.MediaType = NdisMedium802_3;
    general.PhysicalMediumType = NdisPhysicalMediumUnspecified;
    // The MTU excludes the 14-byte Ethernet header, which is why NCM_MAX_FRAME is 1500 + 14 =
    // 1514.
    general.MtuSize = NCM_MTU;
    general.LookaheadSize = NCM_MTU;
    general.MaxXmitLinkSpeed = 150'000'000;
    general.MaxRcvLinkSpeed = 150'000'000;
    // Both speeds are NDIS_LINK_SPEED_UNKNOWN at this point, set by NcmInitializeEx. The connect
    // state likewise starts disconnected until link notifications change it.
    general.XmitLinkSpeed = Adapter->XmitLinkSpeed;
    general.RcvLinkSpeed = Adapter->RcvLinkSpeed;
    general.MediaConnectState = MediaConnectStateDisconnected;
    general.MediaDuplexState = MediaDuplexStateFull;
    general.MacOptions = NDIS_MAC_OPTION_COPY_LOOKAHEAD_DATA | NDIS_MAC_OPTION_TRANSFERS_NOT_PEND |
                         NDIS_MAC_OPTION_NO_LOOPBACK;
    general.SupportedPacketFilters = NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_MULTICAST |
                                     NDIS_PACKET_TYPE_ALL_MULTICAST | NDIS_PACKET_TYPE_BROADCAST |
                                     NDIS_PACKET_TYPE_PROMISCUOUS;
    general.MaxMulticastListSize = 0;
    general.MacAddressLength = sizeof(Adapter->MacAddress);
    // One address serves as both permanent and current address: the record's MacAddress, whose
    // last byte NcmInitializeEx set from the slot index.
    NdisMoveMemory(general.PermanentMacAddress, Adapter->MacAddress, sizeof(Adapter->MacAddress));
    NdisMoveMemory(general.CurrentMacAddress, Adapter->MacAddress, sizeof(Adapter->MacAddress));
    general.RecvScaleCapabilities = nullptr;
    general.AccessType = NET_IF_ACCESS_BROADCAST;
    general.DirectionType = NET_IF_DIRECTION_SENDRECEIVE;
    general.ConnectionType = NET_IF_CONNECTION_DEDICATED;
    general.IfType = IF_TYPE_ETHERNET_CSMACD;
    general.IfConnectorPresent = TRUE;
    general.SupportedStatistics = NDIS_STATISTICS_XMIT_ERROR_SUPPORTED | NDIS_STATISTICS_RCV_ERROR_SUPPORTED |
                                  NDIS_STATISTICS_DIRECTED_FRAMES_XMIT_SUPPORTED |
                                  NDIS_STATISTICS_DIRECTED_FRAMES_RCV_SUPPORTED | NDIS_STATISTICS_BYTES_RCV_SUPPORTED |
                                  NDIS_STATISTICS_BYTES_XMIT_SUPPORTED;
    general.SupportedPauseFunctions = NdisPauseFunctionsUnsupported;
    general.DataBackFillSize = 0;
    general.ContextBackFillSize = 0;
    general.SupportedOidList = const_cast<NDIS_OID*>(NcmSupportedOids);
    // The length is in bytes, not entries: 40 OIDs of 4 bytes each give 160.
    general.SupportedOidListLength = sizeof(NcmSupportedOids);
    general.AutoNegotiationFlags = NDIS_LINK_STATE_DUPLEX_AUTO_NEGOTIATED;
    if (ndis620) {
        general.PowerManagementCapabilitiesEx = &pmCapabilities;
    } else {
        general.PowerManagementCapabilities = &pnpCapabilities;
    }
    return NdisMSetMiniportAttributes(Adapter->AdapterHandle, &attributes);
}

// Creates the framework device in miniport mode on the device objects NDIS reported, with
// DEVICE_CONTEXT as its context. Any failure becomes STATUS_UNSUCCESSFUL, and Device is nulled so
// NcmDeleteDevice has nothing to delete.
NTSTATUS CreateMiniportDevice(PADAPTER_CONTEXT Adapter)
{
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE<DEVICE_CONTEXT>(&attributes);
    NTSTATUS status = WdfDeviceMiniportCreate(WdfGetDriver(), &attributes, Adapter->Fdo, Adapter->NextDeviceObject,
                                              Adapter->Pdo, &Adapter->Device);
    if (!NT_SUCCESS(status)) {
        Adapter->Device = nullptr;
        return STATUS_UNSUCCESSFUL;
    }
    PDEVICE_CONTEXT context = NcmGetDeviceContext(Adapter->Device);
    // The context starts all null, zero and FALSE before NcmUsbInit fills it. It is then linked
    // both ways: Adapter->Device to the device, and context->Adapter back to the record.
    NdisZeroMemory(context, sizeof(DEVICE_CONTEXT));
    context->Adapter = Adapter;
    context->Device = Adapter->Device;
    return STATUS_SUCCESS;
}

// Each of the 16 records gets its own work item, its back-pointer and a place on the free list. A
// failure returns at once, leaving earlier records set up; NcmReleaseAdapterResources frees every
// non-null work item, so a partial set is undone.
NTSTATUS AllocateWorkRecords(PADAPTER_CONTEXT Adapter)
{
    NdisAllocateSpinLock(&Adapter->WorkLock);
    NcmInitializeCountedList(&Adapter->FreeWorkList);
    for (NCM_WORK_RECORD& record : Adapter->WorkRecords) {
        record.WorkItem = NdisAllocateIoWorkItem(Adapter->AdapterHandle);
        if (record.WorkItem == nullptr) {
            return STATUS_UNSUCCESSFUL;
        }
        // Starts signalled, because a signalled event marks a free record, so a wait on an unused
        // record returns at once.
        KeInitializeEvent(&record.Event, NotificationEvent, TRUE);
        record.Adapter = Adapter;
        NcmInsertTail(&Adapter->FreeWorkList, &record.Link);
    }
    return STATUS_SUCCESS;
}

// Allocates one contiguous buffer for all 128 receive slots, e.g. 128 × 2048 = 262,144 bytes for a
// 2048-byte slot size. Then come the two descriptor pools the receive path draws from. Each step
// returns STATUS_UNSUCCESSFUL on failure, leaving what it got for NcmReleaseAdapterResources.
NTSTATUS AllocateReceiveMemory(PADAPTER_CONTEXT Adapter)
{
    Adapter->RxBuffer = static_cast<PUCHAR>(NdisAllocateMemoryWithTagPriority(
        Adapter->AdapterHandle, NCM_RX_SLOTS * Adapter->RxSlotSize, NCM_TAG_RECEIVE, NormalPoolPriority));
    if (Adapter->RxBuffer == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    NET_BUFFER_LIST_POOL_PARAMETERS listPool;
    NdisZeroMemory(&listPool, sizeof(listPool));
    listPool.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    listPool.Header.Revision = NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1;
    listPool.Header.Size = NDIS_SIZEOF_NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1;
    listPool.ProtocolId = NDIS_PROTOCOL_ID_DEFAULT;
    // Lists from this pool come without a net buffer, and neither pool carries data space
    // (DataSize 0), so net buffers from NbPool must be attached to them.
    listPool.fAllocateNetBuffer = FALSE;
    listPool.ContextSize = 0;
    listPool.PoolTag = NCM_TAG_RECEIVE;
    listPool.DataSize = 0;
    Adapter->NblPool = NdisAllocateNetBufferListPool(Adapter->AdapterHandle, &listPool);
    if (Adapter->NblPool == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    NET_BUFFER_POOL_PARAMETERS bufferPool;
    NdisZeroMemory(&bufferPool, sizeof(bufferPool));
    bufferPool.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    bufferPool.Header.Revision = NET_BUFFER_POOL_PARAMETERS_REVISION_1;
    bufferPool.Header.Size = NDIS_SIZEOF_NET_BUFFER_POOL_PARAMETERS_REVISION_1;
    bufferPool.PoolTag = NCM_TAG_RECEIVE;
    bufferPool.DataSize = 0;
    Adapter->NbPool = NdisAllocateNetBufferPool(Adapter->AdapterHandle, &bufferPool);
    return Adapter->NbPool != nullptr ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

} // namespace

// Each step runs only when all earlier ones succeeded, and every failure ends in the single
// cleanup path below. RxReturnedEvent is set signalled before anything can fail, since no received
// lists are out yet.
NDIS_STATUS NcmInitializeEx(NDIS_HANDLE AdapterHandle, NDIS_HANDLE, PNDIS_MINIPORT_INIT_PARAMETERS)
{
    PADAPTER_CONTEXT adapter = NcmTakePoolRecord();
    if (adapter == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    adapter->AdapterHandle = AdapterHandle;
    KeInitializeEvent(&adapter->RxReturnedEvent, NotificationEvent, TRUE);

    NDIS_TIMER_CHARACTERISTICS timer;
    NdisZeroMemory(&timer, sizeof(timer));
    timer.Header.Type = NDIS_OBJECT_TYPE_TIMER_CHARACTERISTICS;
    timer.Header.Revision = NDIS_TIMER_CHARACTERISTICS_REVISION_1;
    timer.Header.Size = NDIS_SIZEOF_TIMER_CHARACTERISTICS_REVISION_1;
    timer.AllocationTag = NCM_TAG_TIMER;
    timer.TimerFunction = NcmTimerFunction;
    timer.FunctionContext = adapter;
    NDIS_STATUS status = NdisAllocateTimerObject(AdapterHandle, &timer, &adapter->Timer);
    if (status == NDIS_STATUS_SUCCESS) {
        status = SetRegistrationAttributes(adapter);
    }
    if (status == NDIS_STATUS_SUCCESS) {
        // NDIS reports the physical, functional and next-lower device objects that
        // CreateMiniportDevice builds the framework device on.
        NdisMGetDeviceProperty(AdapterHandle, &adapter->Pdo, &adapter->Fdo, &adapter->NextDeviceObject, nullptr, nullptr);
        status = CreateMiniportDevice(adapter);
    }
    if (status == NDIS_STATUS_SUCCESS) {
        adapter->MediaConnectState = MediaConnectStateDisconnected;
        // NdisDeviceStateMaximum stands for no power state set yet; NcmHaltEx skips every USB stop
        // for it.
        adapter->PowerState = NdisDeviceStateMaximum;
        adapter->HardwareStatus = NdisHardwareStatusInitializing;
        // The transmit block size starts at 0x10000, which is 65,536 bytes.
        adapter->NtbOutMaxSize = 0x10000;
        adapter->TxFrames = adapter->RxFrames = adapter->TxErrors = adapter->RxErrors = 0;
        adapter->TxBytes = adapter->RxBytes = 0;
        // Adapters differ in the low byte of their slot index: slot 3 gives a last byte of 0x03.
        // This must happen before SetGeneralAttributes copies the address to NDIS.
        adapter->MacAddress[5] = static_cast<UCHAR>(adapter->SlotIndex & 0xFF);
        adapter->XmitLinkSpeed = NDIS_LINK_SPEED_UNKNOWN;
        adapter->RcvLinkSpeed = NDIS_LINK_SPEED_UNKNOWN;
        status = NcmUsbInit(adapter->Device);
    }
    if (status == NDIS_STATUS_SUCCESS) {
        status = NcmRegisterControlDevice(adapter);
    }
    if (status == NDIS_STATUS_SUCCESS) {
        status = SetGeneralAttributes(adapter);
    }
    // From here on a failure is the adapter's own: 0xC0000001.
    if (status == NDIS_STATUS_SUCCESS && !NT_SUCCESS(AllocateWorkRecords(adapter))) {
        status = STATUS_UNSUCCESSFUL;
    }
    if (status == NDIS_STATUS_SUCCESS) {
        // Both work items are allocated before either is checked; a null one is skipped by
        // NcmReleaseAdapterResources. The idle events start signalled because no worker is running
        // yet.
        adapter->TxWorkItem = NdisAllocateIoWorkItem(AdapterHandle);
        adapter->RxWorkItem = NdisAllocateIoWorkItem(AdapterHandle);
        KeInitializeEvent(&adapter->TxIdleEvent, NotificationEvent, TRUE);
        KeInitializeEvent(&adapter->RxIdleEvent, NotificationEvent, TRUE);
        if (adapter->TxWorkItem == nullptr || adapter->RxWorkItem == nullptr) {
            status = STATUS_UNSUCCESSFUL;
        }
    }
    if (status == NDIS_STATUS_SUCCESS) {
        // All 16 received-block records start on the free list; RxNtbList stays empty until blocks
        // are queued.
        NdisAllocateSpinLock(&adapter->RxNtbLock);
        NcmInitializeCountedList(&adapter->RxNtbList);
        NcmInitializeCountedList(&adapter->FreeRxNtbList);
        for (NCM_RX_NTB& record : adapter->RxNtbRecords) {
            record.Adapter = adapter;
            NcmInsertTail(&adapter->FreeRxNtbList, &record.Link);
        }
        if (!NT_SUCCESS(AllocateReceiveMemory(adapter))) {
            status = STATUS_UNSUCCESSFUL;
        }
    }
    if (status == NDIS_STATUS_SUCCESS) {
        NdisAllocateSpinLock(&adapter->SendLock);
        NdisAllocateSpinLock(&adapter->RxSlotLock);
        NcmInitializeCountedList(&adapter->FreeRxSlotList);
        // The slots are built last, once the receive buffer and both pools exist.
        if (!NT_SUCCESS(NcmBuildRxSlots(adapter))) {
            status = STATUS_UNSUCCESSFUL;
        }
    }
    // On success every resource stays held until NcmHaltEx releases it.
    if (status == NDIS_STATUS_SUCCESS) {
        return NDIS_STATUS_SUCCESS;
    }
    // Everything acquired so far goes; the record goes back to the pool.
    NcmDeleteDevice(adapter);
    // Safe after any partial initialization: every free checks its handle for null and then clears
    // it.
    NcmReleaseAdapterResources(adapter);
    if (adapter->ControlDeviceHandle != nullptr) {
        NdisDeregisterDeviceEx(adapter->ControlDeviceHandle);
        adapter->ControlDeviceHandle = nullptr;
    }
    // The record goes back to the pool last, after which this adapter pointer must not be used.
    NcmReturnPoolRecord(adapter);
    return status;
}

// Clears both handles before the delete, so a repeated call returns at once. A device that was
// never created is skipped.
void NcmDeleteDevice(PADAPTER_CONTEXT Adapter)
{
    if (Adapter->Device == nullptr) {
        return;
    }
    const WDFDEVICE device = Adapter->Device;
    Adapter->Device = nullptr;
    Adapter->UsbDevice = nullptr;
    WdfObjectDelete(device);
}

// Work items go first, then the slots, and only then the pools, the receive buffer and the timer.
// Each handle is nulled, so both the failed-initialization path and halt can call this.
void NcmReleaseAdapterResources(PADAPTER_CONTEXT Adapter)
{
    auto freeWorkItem = [](NDIS_HANDLE& item) {
        if (item != nullptr) {
            NdisFreeIoWorkItem(item);
            item = nullptr;
        }
    };
    for (NCM_WORK_RECORD& record : Adapter->WorkRecords) {
        freeWorkItem(record.WorkItem);
    }
    freeWorkItem(Adapter->TxWorkItem);
    freeWorkItem(Adapter->RxWorkItem);
    NcmFreeRxSlots(Adapter);
    if (Adapter->NbPool != nullptr) {
        NdisFreeNetBufferPool(Adapter->NbPool);
        Adapter->NbPool = nullptr;
    }
    if (Adapter->NblPool != nullptr) {
        NdisFreeNetBufferListPool(Adapter->NblPool);
        Adapter->NblPool = nullptr;
    }
    if (Adapter->RxBuffer != nullptr) {
        // The size must match the allocation, so RxSlotSize must not change while RxBuffer is
        // held.
        NdisFreeMemory(Adapter->RxBuffer, NCM_RX_SLOTS * Adapter->RxSlotSize, 0);
        Adapter->RxBuffer = nullptr;
    }
    if (Adapter->Timer != nullptr) {
        // Cancelled before being freed. Halt has cancelled it already; the failed-initialization
        // path has not.
        NdisCancelTimerObject(Adapter->Timer);
        NdisFreeTimerObject(Adapter->Timer);
        Adapter->Timer = nullptr;
    }
}

// Halt order: the timer is stopped, queued received blocks are flushed, and USB I/O is stopped
// according to the power state. The adapter is then quiesced, and the device, resources, control
// device and pool record are released in that order.
void NcmHaltEx(NDIS_HANDLE AdapterContext, NDIS_HALT_ACTION)
{
    auto* adapter = static_cast<PADAPTER_CONTEXT>(AdapterContext);
    NdisCancelTimerObject(adapter->Timer);
    NcmFlushReceivedNtbs(adapter);
    // In D3, USB I/O is already down, so only Running is cleared. Any other state except Maximum
    // first stops all I/O as for D3.
    if (adapter->PowerState == NdisDeviceStateD3) {
        adapter->HardwareStatus = NdisHardwareStatusClosing;
        NcmUsbStop(adapter->Device, NCM_STOP_NOT_RUNNING);
        adapter->PowerState = NdisDeviceStateMaximum;
    } else if (adapter->PowerState != NdisDeviceStateMaximum) {
        // NdisDeviceStateD3 as the action falls in the 2-to-4 range, so all USB I/O stops before
        // Running is cleared.
        NcmUsbStop(adapter->Device, NdisDeviceStateD3);
        adapter->HardwareStatus = NdisHardwareStatusClosing;
        NcmUsbStop(adapter->Device, NCM_STOP_NOT_RUNNING);
        adapter->PowerState = NdisDeviceStateMaximum;
    }
    // Quiescence without pause mode runs before the device and pools are released, so anything it
    // waits on still has them.
    NcmQuiesce(adapter, FALSE);
    NcmDeleteDevice(adapter);
    NcmReleaseAdapterResources(adapter);
    // The control device goes before the record does: once back in the
    // pool the record may be taken, and zero-filled, by a new adapter.
    if (adapter->ControlDeviceHandle != nullptr) {
        NdisDeregisterDeviceEx(adapter->ControlDeviceHandle);
        adapter->ControlDeviceHandle = nullptr;
    }
    NcmReturnPoolRecord(adapter);
}

} // namespace x9trzvncm
