// Inside the platform: the framework's USB objects. A USB target device
// keeps the descriptors it read at creation and the interfaces of the last
// selection; each interface has the pipes of its selected setting, and a
// pipe is an I/O target of its own, with a continuous reader when configured.
#pragma once

#include "platform/wdf/device.h"
#include "platform/wdf/iotarget.h"
#include "platform/wdf/wdf_usb.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

namespace platform::wdf {

class UsbPipe;
class UsbDevice;

class UsbInterface final : public Object {
public:
    UsbInterface() : Object(ObjectKind::UsbInterface) {}
    UsbDevice* Usb = nullptr;
    UCHAR InterfaceNumber = 0;
    UCHAR SettingIndex = 0;
    USBD_INTERFACE_HANDLE UsbdHandle = nullptr;
    std::vector<UsbPipe*> Pipes;
};

// A pipe is an I/O target of its own: requests formatted for it are sent to it.
class UsbPipe final : public IoTarget {
public:
    UsbInterface* Interface = nullptr;
    USBD_PIPE_INFORMATION Information{};
    bool NoMaximumPacketSizeCheck = false;

    // The continuous reader.
    struct ReaderSlot {
        UsbPipe* Pipe;
        WDFREQUEST Request;
        WDFMEMORY Memory;
        bool Out; // sent and not back
    };
    bool HasReader = false;
    bool ReaderRunning = false;
    bool ReaderRecovering = false;
    WDF_USB_CONTINUOUS_READER_CONFIG Reader{};
    std::vector<std::unique_ptr<ReaderSlot>> Slots;

    NTSTATUS OnStart() override;
    void OnStop() override { ReaderRunning = false; }
    NTSTATUS Submit(ReaderSlot& slot);
    void ReaderFailed(NTSTATUS status, USBD_STATUS usbdStatus);
};

class UsbDevice final : public Object {
public:
    UsbDevice() : Object(ObjectKind::UsbDevice) {}
    Device* Owner = nullptr;
    // The device's default pipe as an I/O target.
    IoTarget* ControlTarget = nullptr;
    USB_DEVICE_DESCRIPTOR Descriptor{};
    std::vector<UCHAR> Configuration;
    USBD_CONFIGURATION_HANDLE ConfigurationHandle = nullptr;
    // The interface entries the device returned at the last selection.
    std::vector<std::vector<std::byte>> SelectedInterfaces;
    std::vector<UsbInterface*> Interfaces;
};

UsbDevice* ResolveUsbDevice(WDFUSBDEVICE handle, const char* operation);
UsbInterface* ResolveInterface(WDFUSBINTERFACE handle, const char* operation);
UsbPipe* ResolvePipe(WDFUSBPIPE handle, const char* operation);

// The device object below the USB target device's owner, where URBs go.
inline PDEVICE_OBJECT TargetOf(const UsbDevice& usb) { return usb.Owner->DeviceObject.LowerDevice; }

// Sends one URB down to Target and waits for it.
NTSTATUS SendUrb(PDEVICE_OBJECT target, PURB urb, std::optional<Ticks> timeout);

// The part of a memory object a transfer uses: the whole memory, or the
// range Offset names, which must lie inside it.
NTSTATUS MemoryRange(WDFMEMORY memory, const WDFMEMORY_OFFSET* offset, std::byte** buffer, std::size_t* length);

// The interface and pipe objects of a selection replace those of the last one.
NTSTATUS MakeInterfaceObjects(UsbDevice& usb);

// The pipe objects of an interface's selected setting.
NTSTATUS AddPipes(UsbDevice& usb, UsbInterface& interface, const USBD_INTERFACE_INFORMATION& info);

} // namespace platform::wdf
