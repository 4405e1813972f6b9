// A function driver on a child of the default handset: what it reads, what
// it selects, the data it moves, and what the child and the parent answer,
// refuse or pass on for it.
#include "base/bus/bus_driver.h"
#include "handset/default_handset.h"
#include "machine/machine.h"
#include "platform/wdf/device.h"
#include "tests/support/function_io.h"

#include <gtest/gtest.h>

#include <cstring>
#include <span>

namespace {

using platform::pnp::DeviceNode;
using x9tr::test::GetFunctionContext;
using x9tr::test::PendingTransfer;

// Fills count bytes with (start + 7·i) mod 256; for example, Bytes(3, 3) is 3, 10, 17. Different
// starts give different payloads, so data landing on the wrong endpoint or transfer is noticed.
std::vector<std::byte> Bytes(std::size_t count, unsigned start)
{
    std::vector<std::byte> bytes(count);
    for (std::size_t i = 0; i < count; ++i) {
        bytes[i] = static_cast<std::byte>((start + i * 7) & 0xFF);
    }
    return bytes;
}

// Plugs the default handset once per test with the test function driver installed alongside the
// bus driver.
class ForwardTest : public testing::Test {
protected:
    void SetUp() override
    {
        x9tr::MachineOptions options;
        options.ExtraImages = {x9tr::test::FunctionDriverImage()};
        options.ExtraManifests = {x9tr::test::FunctionDriverManifest(
            {u"USB\\Vid_0abc&Pid_1d2e&Mi_00", u"USB\\Vid_0abc&Pid_1d2e&Mi_03", u"USB\\Vid_0abc&Pid_1d2e&Mi_05"})};
        machine = std::make_unique<x9tr::Machine>(options);
        parent = machine->Plug(std::make_unique<handset::Handset>(handset::DefaultHandsetProfile()));
        machine->Settle();
        // The default handset must give five children, and the indices here assume their order:
        // modem first, the network function third and the vendor function fourth. network is
        // checked only in the test that uses it.
        ASSERT_EQ(parent->Children.size(), 5u);
        modem = parent->Children[0]->Fdo;
        network = parent->Children[2]->Fdo;
        vendor = parent->Children[3]->Fdo;
        ASSERT_NE(modem, nullptr);
        ASSERT_NE(vendor, nullptr);
    }
    // The first handset plugged into the machine, the one SetUp created.
    handset::Handset& Handset() { return machine->HandsetAt(0); }
    // The parent's context holds the configuration handle and the interface count that children
    // report as their own.
    x9trbus::PARENT_FDO_CONTEXT* Parent() { return x9trbus::GetParentFdoContext(parent->Fdo); }

    std::unique_ptr<x9tr::Machine> machine;
    DeviceNode* parent = nullptr;
    WDFDEVICE modem = nullptr;
    WDFDEVICE network = nullptr;
    WDFDEVICE vendor = nullptr;
};

TEST_F(ForwardTest, FunctionDriverSeesItsOwnFunctionAndRealHandles)
{
    const auto* context = GetFunctionContext(modem);
    EXPECT_EQ(context->PrepareStatus, STATUS_SUCCESS);
    // The function driver reads a device descriptor carrying the function's class triple and one
    // configuration, and a configuration of two interfaces whose wTotalLength equals the length it
    // was given.
    EXPECT_EQ(context->DeviceDescriptor.bDeviceClass, 0x02);
    EXPECT_EQ(context->DeviceDescriptor.bDeviceSubClass, 0x02);
    EXPECT_EQ(context->DeviceDescriptor.bDeviceProtocol, 0x01);
    EXPECT_EQ(context->DeviceDescriptor.bNumConfigurations, 1);
    const auto* configuration = reinterpret_cast<const USB_CONFIGURATION_DESCRIPTOR*>(context->Configuration);
    EXPECT_EQ(configuration->wTotalLength, context->ConfigurationLength);
    EXPECT_EQ(configuration->bNumInterfaces, 2);
    // Interrupt IN, bulk IN and bulk OUT of interfaces 0 and 1, with the handset's real handles.
    ASSERT_EQ(context->PipeCount, 3u);
    for (UCHAR address : {UCHAR{0x81}, UCHAR{0x82}, UCHAR{0x02}}) {
        WDFUSBPIPE pipe = x9tr::test::PipeFor(modem, address);
        ASSERT_NE(pipe, nullptr) << int(address);
        // Each pipe must map to a WDM pipe handle of the handset, not only exist in the child.
        EXPECT_NE(WdfUsbTargetPipeWdmGetPipeHandle(pipe), nullptr);
    }
    // The child's configuration handle is the parent's, so the function never gets a configuration
    // of its own, and the handset stays in configuration 1.
    EXPECT_EQ(WdfUsbTargetDeviceWdmGetConfigurationHandle(context->UsbDevice), Parent()->ConfigurationHandle);
    EXPECT_EQ(Handset().Configuration(), 1);
}

TEST_F(ForwardTest, BulkAndInterruptDataPassUnchanged)
{
    const auto out = Bytes(1000, 3);
    // 1000 bytes written on bulk OUT 0x02 reach the handset unchanged, and the full length is
    // reported.
    PendingTransfer write(x9tr::test::PipeFor(modem, 0x02), out, 0);
    const auto written = write.Collect();
    EXPECT_EQ(written.Status, STATUS_SUCCESS);
    EXPECT_EQ(written.Length, 1000u);
    EXPECT_EQ(Handset().OutBytes(0x02), out);

    // A short packet ends the read before its buffer is full.
    PendingTransfer read(x9tr::test::PipeFor(modem, 0x82), {}, 4096);
    // Settling before feeding shows that the read stays pending while the handset has nothing to
    // give.
    machine->Settle();
    EXPECT_FALSE(read.Done());
    const auto in = Bytes(700, 11);
    // The read completes with exactly the 700 bytes fed, leaving 3396 bytes of its buffer unused.
    Handset().Feed(0x82, in);
    const auto received = read.Collect();
    EXPECT_EQ(received.Status, STATUS_SUCCESS);
    EXPECT_EQ(received.Data, in);

    // The interrupt IN pipe delivers a 10-byte notification into a 16-byte buffer.
    PendingTransfer notification(x9tr::test::PipeFor(modem, 0x81), {}, 16);
    const auto serialState = Bytes(10, 0xA1);
    Handset().Feed(0x81, serialState);
    EXPECT_EQ(notification.Collect().Data, serialState);

    // The vendor function's pipes are its own.
    const auto vendorOut = Bytes(64, 5);
    PendingTransfer vendorWrite(x9tr::test::PipeFor(vendor, 0x06), vendorOut, 0);
    EXPECT_EQ(vendorWrite.Collect().Status, STATUS_SUCCESS);
    EXPECT_EQ(Handset().OutBytes(0x06), vendorOut);
}

URB DescriptorUrb(UCHAR type, void* buffer, ULONG length)
{
    URB urb{};
    // Hdr.Length is the full descriptor-request size; shorter lengths are refused, as the
    // short-URB test below shows.
    urb.UrbControlDescriptorRequest.Hdr.Length = sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST);
    urb.UrbControlDescriptorRequest.Hdr.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
    urb.UrbControlDescriptorRequest.DescriptorType = type;
    urb.UrbControlDescriptorRequest.TransferBuffer = buffer;
    urb.UrbControlDescriptorRequest.TransferBufferLength = length;
    return urb;
}

TEST_F(ForwardTest, ChildAnswersDescriptorsFromItsFunction)
{
    UCHAR buffer[255];
    // 0xEE marks bytes the child has not written, so an answer longer than asked shows up.
    std::memset(buffer, 0xEE, sizeof(buffer));
    // Asking for 9 bytes gets only the configuration header. Its wTotalLength is the function's
    // length, not the parent's, and byte 9 stays 0xEE.
    URB config = DescriptorUrb(USB_CONFIGURATION_DESCRIPTOR_TYPE, buffer, 9);
    auto result = x9tr::test::SendInternalControl(modem, IOCTL_INTERNAL_USB_SUBMIT_URB, &config);
    EXPECT_EQ(result.Status, STATUS_SUCCESS);
    EXPECT_EQ(result.Information, 9u);
    EXPECT_EQ(buffer[2] | buffer[3] << 8, GetFunctionContext(modem)->ConfigurationLength);
    EXPECT_EQ(buffer[9], 0xEE);

    // Asked for 255 bytes, the child returns the 18-byte device descriptor and stops; byte 4 is
    // bDeviceClass, the function's 0x02.
    URB device = DescriptorUrb(USB_DEVICE_DESCRIPTOR_TYPE, buffer, 255);
    result = x9tr::test::SendInternalControl(modem, IOCTL_INTERNAL_USB_SUBMIT_URB, &device);
    EXPECT_EQ(result.Status, STATUS_SUCCESS);
    EXPECT_EQ(result.Information, 18u);
    EXPECT_EQ(buffer[4], 0x02); // the function's class
    EXPECT_EQ(buffer[18], 0xEE);

    // A request with no transfer buffer is refused with STATUS_INVALID_PARAMETER rather than
    // answered.
    URB noBuffer = DescriptorUrb(USB_DEVICE_DESCRIPTOR_TYPE, nullptr, 18);
    EXPECT_EQ(x9tr::test::SendInternalControl(modem, IOCTL_INTERNAL_USB_SUBMIT_URB, &noBuffer).Status,
              STATUS_INVALID_PARAMETER);

    // Strings are the handset's: forwarded.
    URB string = DescriptorUrb(USB_STRING_DESCRIPTOR_TYPE, buffer, 255);
    // String index 2 with language ID 0x0409; the answer's second byte must be the string
    // descriptor type.
    string.UrbControlDescriptorRequest.Index = 2;
    string.UrbControlDescriptorRequest.LanguageId = 0x0409;
    result = x9tr::test::SendInternalControl(modem, IOCTL_INTERNAL_USB_SUBMIT_URB, &string);
    EXPECT_EQ(result.Status, STATUS_SUCCESS);
    EXPECT_EQ(buffer[1], USB_STRING_DESCRIPTOR_TYPE);
}

// A select-configuration URB for the modem's interfaces 0 (one pipe) and 1 (two pipes).
struct SelectConfiguration {
    // 512 bytes hold the fixed part and two entries of up to two pipes. The alignment lets the
    // buffer be read as the URB structures.
    alignas(std::max_align_t) std::byte Bytes[512]{};
    _URB_SELECT_CONFIGURATION* Urb() { return reinterpret_cast<_URB_SELECT_CONFIGURATION*>(Bytes); }
    USBD_INTERFACE_INFORMATION* Entry(int index)
    {
        auto* first = reinterpret_cast<std::byte*>(&Urb()->Interface);
        // Entries follow each other directly: the second begins GET_USBD_INTERFACE_SIZE(1) bytes
        // after the first, the size of an entry with one pipe.
        return reinterpret_cast<USBD_INTERFACE_INFORMATION*>(index == 0 ? first : first + GET_USBD_INTERFACE_SIZE(1));
    }
    SelectConfiguration()
    {
        Urb()->Hdr.Function = URB_FUNCTION_SELECT_CONFIGURATION;
        // The structure already contains one interface entry, so that entry is subtracted and the
        // two real entries, with one pipe and two pipes, are added. The driver walks entries
        // within this length.
        Urb()->Hdr.Length = static_cast<USHORT>(sizeof(_URB_SELECT_CONFIGURATION) - sizeof(USBD_INTERFACE_INFORMATION) +
                                                GET_USBD_INTERFACE_SIZE(1) + GET_USBD_INTERFACE_SIZE(2));
        Entry(0)->Length = static_cast<USHORT>(GET_USBD_INTERFACE_SIZE(1));
        Entry(0)->InterfaceNumber = 0;
        Entry(0)->NumberOfPipes = 1;
        Entry(1)->Length = static_cast<USHORT>(GET_USBD_INTERFACE_SIZE(2));
        Entry(1)->InterfaceNumber = 1;
        Entry(1)->NumberOfPipes = 2;
    }
};

// A configuration selection on the child is carried out as selections of its interfaces. The URB
// gets back the parent's configuration handle, and each entry gets its interface handle, class and
// pipe addresses; for example, pipe 1 of interface 1 is bulk OUT 0x02.
TEST_F(ForwardTest, ConfigurationSelectionBecomesInterfaceSelections)
{
    SelectConfiguration select;
    const auto result = x9tr::test::SendInternalControl(modem, IOCTL_INTERNAL_USB_SUBMIT_URB, select.Urb());
    ASSERT_EQ(result.Status, STATUS_SUCCESS);
    EXPECT_EQ(select.Urb()->ConfigurationHandle, Parent()->ConfigurationHandle);
    EXPECT_NE(select.Entry(0)->InterfaceHandle, nullptr);
    EXPECT_EQ(select.Entry(0)->Pipes[0].EndpointAddress, 0x81);
    EXPECT_EQ(select.Entry(1)->Class, 0x0A);
    EXPECT_EQ(select.Entry(1)->Pipes[1].EndpointAddress, 0x02);
    EXPECT_NE(select.Entry(1)->Pipes[1].PipeHandle, nullptr);
}

TEST_F(ForwardTest, SecondInterfaceSelectionFailing)
{
    SelectConfiguration select;
    // The armed fault makes one synchronous URB send fail with STATUS_IO_TIMEOUT. Per the checks,
    // it hits the second interface's selection, whose status becomes the URB's; the first entry
    // keeps its handle and the URB gets no configuration handle.
    machine->World().Faults().Arm("WdfUsbTargetDeviceSendUrbSynchronously", STATUS_IO_TIMEOUT, 1);
    const auto result = x9tr::test::SendInternalControl(modem, IOCTL_INTERNAL_USB_SUBMIT_URB, select.Urb());
    EXPECT_EQ(result.Status, STATUS_IO_TIMEOUT);
    EXPECT_NE(select.Entry(0)->InterfaceHandle, nullptr); // the first keeps its results
    EXPECT_EQ(select.Entry(1)->InterfaceHandle, nullptr);
    EXPECT_EQ(select.Urb()->ConfigurationHandle, nullptr);
}

TEST_F(ForwardTest, EntryOfLengthZeroSelectsNothing)
{
    SelectConfiguration select;
    // An entry of length 0 is not selected, and the selection still succeeds with the parent's
    // configuration handle.
    select.Entry(0)->Length = 0;
    const auto result = x9tr::test::SendInternalControl(modem, IOCTL_INTERNAL_USB_SUBMIT_URB, select.Urb());
    EXPECT_EQ(result.Status, STATUS_SUCCESS);
    EXPECT_EQ(select.Urb()->ConfigurationHandle, Parent()->ConfigurationHandle);
    EXPECT_EQ(select.Entry(0)->InterfaceHandle, nullptr);
}

// The entries of a selection are walked within the URB's length. An entry
// too short for its fixed part or for the pipes it declares, or one that the
// entry before it leaves off its structure's alignment, fails the selection
// before anything of it is read; entries before it keep their results, and
// the URB gets no configuration handle. One that runs past the URB ends the
// walk, and what came before stands.
TEST_F(ForwardTest, MalformedInterfaceEntries)
{
    struct Case {
        const char* Name;
        void (*Change)(SelectConfiguration& select);
        NTSTATUS Status;
    };
    const Case cases[] = {
        {"the second entry shorter than its fixed part",
         [](SelectConfiguration& select) {
             // Eight bytes short of where the pipe array begins, so the entry cannot hold its own
             // fixed fields.
             select.Entry(1)->Length = static_cast<USHORT>(offsetof(USBD_INTERFACE_INFORMATION, Pipes) - 8);
         },
         STATUS_INVALID_PARAMETER},
        {"the second entry declaring more pipes than it holds",
         [](SelectConfiguration& select) { select.Entry(1)->NumberOfPipes = 3; }, STATUS_INVALID_PARAMETER},
        {"the first entry leaving the second off its alignment",
         [](SelectConfiguration& select) {
             // Shifting the second entry by one byte and growing both the first entry and the URB
             // by one byte keeps the lengths consistent, so only the misalignment of the second
             // entry is at fault.
             std::byte* second = reinterpret_cast<std::byte*>(select.Entry(1));
             std::memmove(second + 1, second, GET_USBD_INTERFACE_SIZE(2));
             select.Entry(0)->Length = static_cast<USHORT>(select.Entry(0)->Length + 1);
             select.Urb()->Hdr.Length = static_cast<USHORT>(select.Urb()->Hdr.Length + 1);
         },
         STATUS_INVALID_PARAMETER},
        {"the second entry running past the URB",
         [](SelectConfiguration& select) {
             // The URB now ends 8 bytes before the second entry does. The walk stops there, and
             // the selection succeeds with the first entry's results.
             select.Urb()->Hdr.Length = static_cast<USHORT>(select.Urb()->Hdr.Length - 8);
         },
         STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        SelectConfiguration select;
        c.Change(select);
        const auto result = x9tr::test::SendInternalControl(modem, IOCTL_INTERNAL_USB_SUBMIT_URB, select.Urb());
        EXPECT_EQ(result.Status, c.Status);
        // In every case the first entry is selected, whether or not the selection fails later.
        EXPECT_NE(select.Entry(0)->InterfaceHandle, nullptr) << "the first entry is selected";
        EXPECT_EQ(select.Urb()->ConfigurationHandle, NT_SUCCESS(c.Status) ? Parent()->ConfigurationHandle : nullptr);
    }
}

// A URB shorter than its function's structure is refused, as the USB stack
// refuses it; nothing outside its length is read or written. The bytes behind
// each URB's length are 0xEE, except that a descriptor request's fields are
// filled in wherever they lie, asking for the device descriptor: read past
// the length, they would be answered. Those bytes must stay as they were.
TEST_F(ForwardTest, UrbsShorterThanTheirFunctionsStructureAreRefused)
{
    struct Case {
        const char* Name;
        USHORT Function;
        std::size_t Length;
        NTSTATUS Status;
    };
    constexpr std::size_t kDescriptor = sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST);
    // The part of a selection before its first interface entry; one byte less cuts into the
    // configuration handle, which the "without its handle" case relies on.
    constexpr std::size_t kSelectFixed = offsetof(_URB_SELECT_CONFIGURATION, Interface);
    const Case cases[] = {
        {"descriptor request of header length", URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, sizeof(_URB_HEADER),
         STATUS_INVALID_PARAMETER},
        {"descriptor request one byte short", URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, kDescriptor - 1,
         STATUS_INVALID_PARAMETER},
        {"descriptor request whole", URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, kDescriptor, STATUS_SUCCESS},
        {"selection of header length", URB_FUNCTION_SELECT_CONFIGURATION, sizeof(_URB_HEADER), STATUS_INVALID_PARAMETER},
        {"selection without its handle", URB_FUNCTION_SELECT_CONFIGURATION, kSelectFixed - 1, STATUS_INVALID_PARAMETER},
        {"selection of no interface", URB_FUNCTION_SELECT_CONFIGURATION, kSelectFixed, STATUS_SUCCESS},
        {"shorter than a header", URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, 4, STATUS_INVALID_PARAMETER},
        // Passed on: the USB stack refuses it.
        {"bulk transfer of header length", URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, sizeof(_URB_HEADER),
         STATUS_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        UCHAR buffer[64];
        std::memset(buffer, 0xEE, sizeof(buffer));
        alignas(std::max_align_t) std::byte bytes[sizeof(URB)];
        // The whole URB-sized buffer starts as 0xEE, and then its first Length bytes are zeroed,
        // so bytes past the declared length stay marked.
        std::memset(bytes, 0xEE, sizeof(bytes));
        auto* urb = reinterpret_cast<URB*>(bytes);
        std::memset(bytes, 0, c.Length);
        urb->UrbHeader.Length = static_cast<USHORT>(c.Length);
        urb->UrbHeader.Function = c.Function;
        // The descriptor fields are written even where they lie past the declared length. A driver
        // that read past the length would therefore find a valid request for the device
        // descriptor.
        if (c.Function == URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE) {
            urb->UrbControlDescriptorRequest.DescriptorType = USB_DEVICE_DESCRIPTOR_TYPE;
            urb->UrbControlDescriptorRequest.TransferBuffer = buffer;
            urb->UrbControlDescriptorRequest.TransferBufferLength = sizeof(buffer);
        }
        // The snapshot is taken after all setup, so the comparison catches only writes made while
        // the request is handled.
        std::byte before[sizeof(URB)];
        std::memcpy(before, bytes, sizeof(bytes));
        const auto result = x9tr::test::SendInternalControl(modem, IOCTL_INTERNAL_USB_SUBMIT_URB, urb);
        EXPECT_EQ(result.Status, c.Status);
        // Bytes from the larger of the URB length and the header size onward must be unchanged;
        // header bytes are left out of the comparison, also in the 4-byte case.
        for (std::size_t i = std::max<std::size_t>(c.Length, sizeof(_URB_HEADER)); i < sizeof(bytes); ++i) {
            ASSERT_EQ(bytes[i], before[i]) << "written at byte " << i;
        }
        // A refused descriptor request must not have touched its transfer buffer.
        if (c.Function == URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE && !NT_SUCCESS(c.Status)) {
            EXPECT_EQ(buffer[0], 0xEE) << "a refused request's buffer was written";
        }
        // A selection of exactly the fixed part has no interfaces to select, yet it still returns
        // the parent's configuration handle.
        if (c.Function == URB_FUNCTION_SELECT_CONFIGURATION && NT_SUCCESS(c.Status)) {
            EXPECT_EQ(urb->UrbSelectConfiguration.ConfigurationHandle, Parent()->ConfigurationHandle);
        }
    }
}

// The parent answers for itself as a composite device with its interface
// count; the rest of the record is zero, not what the buffer held.
TEST_F(ForwardTest, NodeInformationIsTheWholeRecord)
{
    // Four bytes beyond the record, all 0xEE, show whether the answer stops at the record's size.
    std::vector<std::byte> buffer(sizeof(USB_NODE_INFORMATION) + 4, std::byte{0xEE});
    const auto result = x9tr::test::SendDeviceControl(modem, IOCTL_USB_GET_NODE_INFORMATION, buffer);
    ASSERT_EQ(result.Status, STATUS_SUCCESS);
    EXPECT_EQ(result.Information, sizeof(USB_NODE_INFORMATION));
    USB_NODE_INFORMATION expected{};
    expected.NodeType = UsbMIParent;
    expected.u.MiParentInformation.NumberOfInterfaces = Parent()->NumberOfInterfaces;
    // The whole record is compared, so any byte of the 0xEE fill left inside it fails the check.
    EXPECT_EQ(std::memcmp(buffer.data(), &expected, sizeof(expected)), 0);
    EXPECT_EQ(buffer[sizeof(USB_NODE_INFORMATION)], std::byte{0xEE});

    // A buffer one byte short of a record is refused as too small rather than answered in part.
    std::vector<std::byte> small(sizeof(USB_NODE_INFORMATION) - 1);
    EXPECT_EQ(x9tr::test::SendDeviceControl(modem, IOCTL_USB_GET_NODE_INFORMATION, small).Status,
              STATUS_BUFFER_TOO_SMALL);
}

TEST_F(ForwardTest, PortRequestsRefusedOrPassedOn)
{
    struct Case {
        ULONG Code;
        NTSTATUS Status;
    };
    // Port reset, cycle, enable and idle notification are refused on a child with
    // STATUS_NOT_SUPPORTED, while port status is answered as enabled and connected.
    const Case cases[] = {
        {IOCTL_INTERNAL_USB_RESET_PORT, STATUS_NOT_SUPPORTED},
        {IOCTL_INTERNAL_USB_CYCLE_PORT, STATUS_NOT_SUPPORTED},
        {IOCTL_INTERNAL_USB_ENABLE_PORT, STATUS_NOT_SUPPORTED},
        {IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION, STATUS_NOT_SUPPORTED},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(x9tr::test::SendInternalControl(modem, c.Code, nullptr).Status, c.Status) << std::hex << c.Code;
    }
    ULONG portStatus = 0;
    EXPECT_EQ(x9tr::test::SendInternalControl(modem, IOCTL_INTERNAL_USB_GET_PORT_STATUS, &portStatus).Status,
              STATUS_SUCCESS);
    EXPECT_EQ(portStatus, USBD_PORT_ENABLED | USBD_PORT_CONNECTED);
}

TEST_F(ForwardTest, ReadsAndWritesOnAChildAreRefused)
{
    // Plain read and write requests of 64 bytes sent to a child are refused.
    EXPECT_EQ(x9tr::test::SendMajor(modem, IRP_MJ_READ, 64).Status, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(x9tr::test::SendMajor(modem, IRP_MJ_WRITE, 64).Status, STATUS_NOT_SUPPORTED);
}

} // namespace

namespace {

TEST_F(ForwardTest, StoppingAPipeCancelsWhatWasSentAndRefusesNewSends)
{
    WDFUSBPIPE bulkIn = x9tr::test::PipeFor(modem, 0x82);
    WDFIOTARGET target = WdfUsbTargetPipeGetIoTarget(bulkIn);
    PendingTransfer read(bulkIn, {}, 512);
    machine->Settle();
    ASSERT_FALSE(read.Done());
    // Stopping with WdfIoTargetCancelSentIo cancels the pending read. The read is already done
    // when the stop returns, and it completes with STATUS_CANCELLED.
    WdfIoTargetStop(target, WdfIoTargetCancelSentIo);
    EXPECT_TRUE(read.Done()); // the stop waits for the cancelled read
    EXPECT_EQ(read.Collect().Status, STATUS_CANCELLED);
    EXPECT_EQ(WdfIoTargetGetState(target), WdfIoTargetStopped);

    // A pipe reset goes to a stopped target, with the option or without:
    // resetting a stopped pipe before starting it again is what it is for.
    WDF_REQUEST_SEND_OPTIONS options;
    // The first reset carries a one-second timeout and the option to ignore the target's state,
    // while the second has no options; both must succeed on the stopped target.
    WDF_REQUEST_SEND_OPTIONS_INIT(&options, WDF_REQUEST_SEND_OPTION_TIMEOUT | WDF_REQUEST_SEND_OPTION_IGNORE_TARGET_STATE);
    options.Timeout = WDF_REL_TIMEOUT_IN_SEC(1);
    EXPECT_EQ(WdfUsbTargetPipeResetSynchronously(bulkIn, nullptr, &options), STATUS_SUCCESS);
    EXPECT_EQ(WdfUsbTargetPipeResetSynchronously(bulkIn, nullptr, nullptr), STATUS_SUCCESS);

    // After a restart the pipe carries data again: a 5-byte feed completes a new read.
    EXPECT_EQ(WdfIoTargetStart(target), STATUS_SUCCESS);
    PendingTransfer again(bulkIn, {}, 512);
    Handset().Feed(0x82, Bytes(5, 1));
    EXPECT_EQ(again.Collect().Length, 5u);
}

// A transfer cancelled where it was sent is the only one taken back from the
// handset: the other one on the same endpoint stays there and completes with
// its data.
TEST_F(ForwardTest, CancellingOneTransferLeavesTheOtherOnItsEndpoint)
{
    struct Case {
        const char* Name;
        UCHAR Endpoint;
        bool CancelFirst;
    };
    const Case cases[] = {
        {"read, the first cancelled", 0x82, true},
        {"read, the second cancelled", 0x82, false},
        {"write held by the handset, the first cancelled", 0x02, true},
        {"write held by the handset, the second cancelled", 0x02, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // The endpoint address's direction bit picks the kind of transfer: 0x82 is IN and read,
        // 0x02 is OUT and written.
        const bool read = USB_ENDPOINT_DIRECTION_IN(c.Endpoint);
        WDFUSBPIPE pipe = x9tr::test::PipeFor(modem, c.Endpoint);
        if (!read) {
            // For writes, the handset holds OUT transfers so they stay pending. Transfers left
            // from earlier cases on the endpoint are taken away first, so the final check sees
            // only this case's.
            Handset().Hold(c.Endpoint);
            Handset().TakeOutTransfers(c.Endpoint);
        }
        const auto firstData = Bytes(100, 1);
        const auto secondData = Bytes(200, 2);
        PendingTransfer first(pipe, read ? std::vector<std::byte>{} : firstData, read ? 512 : 0);
        PendingTransfer second(pipe, read ? std::vector<std::byte>{} : secondData, read ? 512 : 0);
        // Both transfers must be pending at the handset before one is cancelled.
        machine->Settle();
        ASSERT_FALSE(first.Done());
        ASSERT_FALSE(second.Done());
        PendingTransfer& cancelled = c.CancelFirst ? first : second;
        PendingTransfer& kept = c.CancelFirst ? second : first;
        cancelled.Cancel();
        const auto gone = cancelled.Collect();
        EXPECT_EQ(gone.Status, STATUS_CANCELLED);
        EXPECT_EQ(gone.Length, 0u);
        // After the cancellation settles, the other transfer is still pending, so cancelling one
        // neither completed nor removed the other.
        machine->Settle();
        EXPECT_FALSE(kept.Done());

        // The kept transfer then finishes: a read with the data fed to the endpoint, a write once
        // the handset releases it. The write's bytes must be the only transfer the handset took.
        const auto& keptData = c.CancelFirst ? secondData : firstData;
        if (read) {
            Handset().Feed(c.Endpoint, keptData);
        } else {
            Handset().Release(c.Endpoint);
        }
        const auto result = kept.Collect();
        EXPECT_EQ(result.Status, STATUS_SUCCESS);
        EXPECT_EQ(result.Length, keptData.size());
        if (read) {
            EXPECT_EQ(result.Data, keptData);
        } else {
            EXPECT_EQ(Handset().TakeOutTransfers(c.Endpoint), std::vector<std::vector<std::byte>>{keptData});
        }
    }
}

} // namespace

namespace {

TEST_F(ForwardTest, ClassRequestsReachTheHandsetThroughChildAndParent)
{
    // The handler for interface 0 answers request 0x21 with the seven bytes of Bytes(7, 0x80) and
    // gives an empty answer to any other request.
    Handset().SetClassRequestHandler(0, [](const USB_DEFAULT_PIPE_SETUP_PACKET& setup, std::span<const std::byte>) {
        platform::usb::ControlAnswer answer;
        if (setup.bRequest == 0x21) {
            answer.Data = Bytes(7, 0x80);
        }
        return answer;
    });
    const WDFUSBDEVICE usb = GetFunctionContext(modem)->UsbDevice;
    UCHAR coding[7] = {0x00, 0xC2, 0x01, 0x00, 0x00, 0x00, 0x08};
    WDF_USB_CONTROL_SETUP_PACKET setup;
    // Class request 0x20, host to device, to interface 0 with seven bytes. The handset logs
    // bmRequestType 0x21, which combines the class and interface recipient bits with the OUT
    // direction.
    WDF_USB_CONTROL_SETUP_PACKET_INIT_CLASS(&setup, BmRequestHostToDevice, BmRequestToInterface, 0x20, 0, 0);
    WDF_MEMORY_DESCRIPTOR memory;
    WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&memory, coding, sizeof(coding));
    ULONG transferred = 0;
    EXPECT_EQ(WdfUsbTargetDeviceSendControlTransferSynchronously(usb, nullptr, nullptr, &setup, &memory, &transferred),
              STATUS_SUCCESS);
    EXPECT_EQ(transferred, 7u);
    const auto log = Handset().ClassAndVendorRequests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].Setup.bmRequestType, 0x21);
    EXPECT_EQ(log[0].Setup.bRequest, 0x20);
    EXPECT_EQ(log[0].Data.size(), 7u);
    // The data arrives unchanged: byte 1 of coding is 0xC2.
    EXPECT_EQ(std::to_integer<UCHAR>(log[0].Data[1]), 0xC2);

    UCHAR answer[7] = {};
    // The matching device-to-host request 0x21 returns the handler's seven bytes, the first being
    // 0x80.
    WDF_USB_CONTROL_SETUP_PACKET_INIT_CLASS(&setup, BmRequestDeviceToHost, BmRequestToInterface, 0x21, 0, 0);
    WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&memory, answer, sizeof(answer));
    EXPECT_EQ(WdfUsbTargetDeviceSendControlTransferSynchronously(usb, nullptr, nullptr, &setup, &memory, &transferred),
              STATUS_SUCCESS);
    EXPECT_EQ(transferred, 7u);
    EXPECT_EQ(answer[0], 0x80);
}

} // namespace

namespace {

// The reader callbacks get no test object, so they record into these file-scope vectors, which the
// test clears before configuring the reader.
std::vector<std::vector<std::byte>> readerSaw;
std::vector<NTSTATUS> readerFailures;

void ReaderComplete(WDFUSBPIPE, WDFMEMORY Buffer, std::size_t Bytes, WDFCONTEXT)
{
    auto* data = static_cast<std::byte*>(WdfMemoryGetBuffer(Buffer, nullptr));
    // Copies exactly the number of bytes read, not the whole 16-byte buffer.
    readerSaw.emplace_back(data, data + Bytes);
}

BOOLEAN ReadersFailed(WDFUSBPIPE, NTSTATUS Status, USBD_STATUS)
{
    // Records each failure status. Returning TRUE asks the framework to reset the pipe and restart
    // the reader, which the test then sees as two reads pending again.
    readerFailures.push_back(Status);
    return TRUE;
}

TEST_F(ForwardTest, ContinuousReaderKeepsReadingUntilItsTargetStops)
{
    readerSaw.clear();
    readerFailures.clear();
    WDFUSBPIPE interrupt = x9tr::test::PipeFor(modem, 0x81);
    WDF_USB_CONTINUOUS_READER_CONFIG config;
    WDF_USB_CONTINUOUS_READER_CONFIG_INIT(&config, ReaderComplete, nullptr, 16);
    config.EvtUsbTargetPipeReadersFailed = ReadersFailed;
    ASSERT_EQ(WdfUsbTargetPipeConfigContinuousReader(interrupt, &config), STATUS_SUCCESS);
    // A pipe takes only one continuous reader: configuring it a second time fails with
    // STATUS_INVALID_DEVICE_STATE.
    EXPECT_EQ(WdfUsbTargetPipeConfigContinuousReader(interrupt, &config), STATUS_INVALID_DEVICE_STATE);
    const WDFIOTARGET target = WdfUsbTargetPipeGetIoTarget(interrupt);
    // The reader starts with the target; after settling, the handset holds two reads on 0x81.
    ASSERT_EQ(WdfIoTargetStart(target), STATUS_SUCCESS);
    machine->Settle();
    EXPECT_EQ(Handset().PendingTransfers(0x81), 2u);

    // Each feed completes one read and produces one callback, so readerSaw[2] holds the third
    // feed, Bytes(10, 2).
    for (unsigned i = 0; i < 3; ++i) {
        Handset().Feed(0x81, Bytes(10, i));
        machine->Settle();
    }
    ASSERT_EQ(readerSaw.size(), 3u);
    EXPECT_EQ(readerSaw[2], Bytes(10, 2));

    // A failing read: the driver is asked, the pipe reset, the reader goes on.
    Handset().FailNext(0x81, USBD_STATUS_STALL_PID);
    machine->Settle();
    ASSERT_EQ(readerFailures.size(), 1u);
    EXPECT_EQ(Handset().PendingTransfers(0x81), 2u);
    Handset().Feed(0x81, Bytes(4, 9));
    machine->Settle();
    EXPECT_EQ(readerSaw.size(), 4u);

    // Stopping with cancellation leaves no read at the handset. Data fed afterwards is not
    // delivered, and the cancellation is not reported as a failure.
    WdfIoTargetStop(target, WdfIoTargetCancelSentIo);
    EXPECT_EQ(Handset().PendingTransfers(0x81), 0u);
    Handset().Feed(0x81, Bytes(4, 1));
    machine->Settle();
    EXPECT_EQ(readerSaw.size(), 4u);
    EXPECT_EQ(readerFailures.size(), 1u); // stopping is no failure
}

} // namespace

namespace {

TEST_F(ForwardTest, NetworkFunctionSelectsItsDataSettingAndReadsItsStrings)
{
    ASSERT_NE(network, nullptr);
    const WDFUSBDEVICE usb = GetFunctionContext(network)->UsbDevice;
    // Setting 0 of the data interface has no pipes: only the notification pipe is there.
    EXPECT_NE(x9tr::test::PipeFor(network, 0x84), nullptr);
    EXPECT_EQ(x9tr::test::PipeFor(network, 0x85), nullptr);
    // The function has two interfaces. Index 1 is the data interface, which starts with no
    // configured pipes.
    ASSERT_EQ(WdfUsbTargetDeviceGetNumInterfaces(usb), 2);
    WDFUSBINTERFACE data = WdfUsbTargetDeviceGetInterface(usb, 1);
    EXPECT_EQ(WdfUsbInterfaceGetNumConfiguredPipes(data), 0);

    WDF_USB_INTERFACE_SELECT_SETTING_PARAMS params;
    // Selecting setting 1 of the data interface reaches the handset, which then reports setting 1
    // on its interface 4, and gives the interface two pipes; pipe 1 is bulk OUT 0x05.
    WDF_USB_INTERFACE_SELECT_SETTING_PARAMS_INIT_SETTING(&params, 1);
    ASSERT_EQ(WdfUsbInterfaceSelectSetting(data, WDF_NO_OBJECT_ATTRIBUTES, &params), STATUS_SUCCESS);
    EXPECT_EQ(Handset().AlternateSetting(4), 1);
    ASSERT_EQ(WdfUsbInterfaceGetNumConfiguredPipes(data), 2);
    WDFUSBPIPE out = WdfUsbInterfaceGetConfiguredPipe(data, 1, nullptr);
    ASSERT_TRUE(WdfUsbTargetPipeIsOutEndpoint(out));
    PendingTransfer write(out, Bytes(100, 2), 0);
    EXPECT_EQ(write.Collect().Status, STATUS_SUCCESS);
    EXPECT_EQ(Handset().OutBytes(0x05), Bytes(100, 2));

    WDF_USB_DEVICE_INFORMATION information;
    WDF_USB_DEVICE_INFORMATION_INIT(&information);
    ASSERT_EQ(WdfUsbTargetDeviceRetrieveInformation(usb, &information), STATUS_SUCCESS);
    // The traits reported are exactly self-powered and high speed.
    EXPECT_EQ(information.Traits, WDF_USB_DEVICE_TRAIT_SELF_POWERED | WDF_USB_DEVICE_TRAIT_AT_HIGH_SPEED);

    USHORT count = 0;
    // With no buffer, the query returns the string's length in characters: 12 for string 7.
    ASSERT_EQ(WdfUsbTargetDeviceQueryString(usb, nullptr, nullptr, nullptr, &count, 7, 0x0409), STATUS_SUCCESS);
    EXPECT_EQ(count, 12);
    USHORT mac[12] = {};
    USHORT small = 4;
    // A 4-character buffer is too small for 12 characters and gives STATUS_BUFFER_OVERFLOW.
    EXPECT_EQ(WdfUsbTargetDeviceQueryString(usb, nullptr, nullptr, mac, &small, 7, 0x0409), STATUS_BUFFER_OVERFLOW);
    ASSERT_EQ(WdfUsbTargetDeviceQueryString(usb, nullptr, nullptr, mac, &count, 7, 0x0409), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(mac), 12), u"02A0C9000001");

    // After the parent's port disconnects, the child reports the device as not connected.
    EXPECT_EQ(WdfUsbTargetDeviceIsConnectedSynchronous(usb), STATUS_SUCCESS);
    parent->Port->Disconnect();
    EXPECT_EQ(WdfUsbTargetDeviceIsConnectedSynchronous(usb), STATUS_DEVICE_NOT_CONNECTED);
}

} // namespace
