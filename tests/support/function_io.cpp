// Moving data and control requests through the test function driver, for tests.
#include "tests/support/function_io.h"

#include "platform/platform.h"

#include <gtest/gtest.h>

namespace x9tr::test {

// A nonzero ReadLength makes this a read. With Data empty, the buffer is ReadLength zeroed bytes;
// otherwise Data itself is the buffer.
PendingTransfer::PendingTransfer(WDFUSBPIPE pipe, std::vector<std::byte> data, std::size_t readLength)
    : buffer_(data.empty() ? std::vector<std::byte>(readLength) : std::move(data)), read_(readLength != 0)
{
    EXPECT_EQ(WdfRequestCreate(WDF_NO_OBJECT_ATTRIBUTES, WdfUsbTargetPipeGetIoTarget(pipe), &request_), STATUS_SUCCESS);
    // The memory object refers to buffer_, so buffer_ must not be resized or moved while the
    // request lives.
    EXPECT_EQ(WdfMemoryCreatePreallocated(WDF_NO_OBJECT_ATTRIBUTES, buffer_.data(), buffer_.size(), &memory_),
              STATUS_SUCCESS);
    const NTSTATUS formatted = read_ ? WdfUsbTargetPipeFormatRequestForRead(pipe, request_, memory_, nullptr)
                                     : WdfUsbTargetPipeFormatRequestForWrite(pipe, request_, memory_, nullptr);
    EXPECT_EQ(formatted, STATUS_SUCCESS);
    // The completion gets this as its context, so the object must stay where it is until the
    // request completes; copying is deleted for that reason.
    WdfRequestSetCompletionRoutine(request_, Completion, this);
    EXPECT_TRUE(WdfRequestSend(request_, WdfUsbTargetPipeGetIoTarget(pipe), nullptr));
}

PendingTransfer::~PendingTransfer()
{
    WdfObjectDelete(request_);
    WdfObjectDelete(memory_);
}

void PendingTransfer::Completion(WDFREQUEST, WDFIOTARGET, PWDF_REQUEST_COMPLETION_PARAMS params, PVOID context)
{
    // Records the status and the length moved. For a read, it copies that many leading bytes of
    // the buffer into Data.
    auto* self = static_cast<PendingTransfer*>(context);
    self->done_ = true;
    self->result_.Status = params->IoStatus.Status;
    const auto* usb = params->Parameters.Usb.Completion;
    self->result_.Length = self->read_ ? usb->Parameters.PipeRead.Length : usb->Parameters.PipeWrite.Length;
    if (self->read_) {
        self->result_.Data.assign(self->buffer_.begin(),
                                  self->buffer_.begin() + static_cast<std::ptrdiff_t>(self->result_.Length));
    }
}

void PendingTransfer::Cancel() { WdfRequestCancelSentRequest(request_); }

TransferResult PendingTransfer::Collect()
{
    auto& dispatcher = platform::Platform::Current().Dispatcher();
    // Runs the dispatcher until the completion has run, or for at most 10 seconds of virtual time.
    // On a timeout, the EXPECT fails and the zeroed result is returned.
    dispatcher.WaitUntil([this] { return done_; }, dispatcher.Now() + 10 * platform::kTicksPerSecond);
    EXPECT_TRUE(done_);
    return result_;
}

namespace {

// Builds a request from the stack location, sends it synchronously to the device's I/O target, and
// reads its status and information before deleting it.
ControlResult SendStack(WDFDEVICE device, IO_STACK_LOCATION& stack, PVOID systemBuffer = nullptr)
{
    WDFIOTARGET target = WdfDeviceGetIoTarget(device);
    WDFREQUEST request = nullptr;
    EXPECT_EQ(WdfRequestCreate(WDF_NO_OBJECT_ATTRIBUTES, target, &request), STATUS_SUCCESS);
    WdfRequestWdmFormatUsingStackLocation(request, &stack);
    // Set after formatting; it stays null except for device controls.
    WdfRequestWdmGetIrp(request)->SystemBuffer = systemBuffer;
    WDF_REQUEST_SEND_OPTIONS options;
    WDF_REQUEST_SEND_OPTIONS_INIT(&options, WDF_REQUEST_SEND_OPTION_SYNCHRONOUS);
    // The send's return value is ignored; the outcome is read from the request itself.
    WdfRequestSend(request, target, &options);
    const ControlResult result{WdfRequestGetStatus(request), WdfRequestGetInformation(request)};
    WdfObjectDelete(request);
    return result;
}

} // namespace

ControlResult SendInternalControl(WDFDEVICE device, ULONG code, PVOID argument1)
{
    IO_STACK_LOCATION stack{};
    stack.MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    stack.Parameters.DeviceIoControl.IoControlCode = code;
    stack.Parameters.Others.Argument1 = argument1;
    return SendStack(device, stack);
}

ControlResult SendDeviceControl(WDFDEVICE device, ULONG code, std::span<std::byte> buffer)
{
    IO_STACK_LOCATION stack{};
    stack.MajorFunction = IRP_MJ_DEVICE_CONTROL;
    stack.Parameters.DeviceIoControl.IoControlCode = code;
    // The span's size is the output length and its data the system buffer, as for a buffered
    // device control.
    stack.Parameters.DeviceIoControl.OutputBufferLength = static_cast<ULONG>(buffer.size());
    return SendStack(device, stack, buffer.data());
}

ControlResult SendMajor(WDFDEVICE device, UCHAR majorFunction, std::size_t length)
{
    IO_STACK_LOCATION stack{};
    stack.MajorFunction = majorFunction;
    // The length goes in the Read parameters whatever the major function is.
    stack.Parameters.Read.Length = static_cast<ULONG>(length);
    return SendStack(device, stack);
}

} // namespace x9tr::test
