// The Plug and Play manager's part in a device's start: the software key a
// new device instance gets (the installer's rules), and the record of why a
// start failed, with a small driver whose start callbacks fail on purpose.
#include "handset/default_handset.h"
#include "platform/wdf.h"
#include "platform/wdf/device.h"
#include "machine/machine.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

namespace {

using platform::FailureNote;
using platform::RegistryValue;
using platform::pnp::DeviceNode;

// The class GUID under which every software key in these tests lives; the test manifest also
// registers its driver under this class.
constexpr char16_t kBusClass[] = u"{36fc9e60-c465-11cf-8056-444553540000}";
// The default handset's instance key, whose Driver value the tests read.
const std::u16string kDefaultInstance = std::u16string(platform::kEnumKey) + u"\\USB\\VID_0ABC&PID_1D2E\\X9TR0001";

// Builds a software key path from an index; the tests compare it with the node's SoftwareKeyPath
// and with the instance's Driver value.
std::u16string ClassKey(ULONG index) { return platform::wdf::SoftwareKeyPathFor(kBusClass, index); }

TEST(PnpSoftwareKey, NewInstanceGetsTheLowestKeyNobodyHolds)
{
    struct Case {
        const char* Name;
        std::function<void(platform::Registry&)> Before;
        ULONG Expected;
    };
    // Claims a key index for an instance the way the installer records it: a Driver value holding
    // the class and a four-digit index, so 1 becomes "0001".
    auto driverValue = [](platform::Registry& registry, const std::u16string& instance, ULONG index) {
        char text[16];
        std::snprintf(text, sizeof(text), "%04lu", static_cast<unsigned long>(index));
        registry.OpenKey(instance, true);
        registry.SetValue(instance, u"Driver",
                          RegistryValue::String(std::u16string(kBusClass) + u"\\" + platform::Utf8ToUtf16(text)));
    };
    // A different PID, so this instance is not the one being plugged.
    const std::u16string other = std::u16string(platform::kEnumKey) + u"\\USB\\VID_0ABC&PID_9999\\OTHER";
    const Case cases[] = {
        {"an empty registry", [](platform::Registry&) {}, 0},
        {"a key made by hand before the first run",
         [](platform::Registry& registry) {
             // Key 0 exists and holds a value, but no instance's Driver points at it; it still
             // counts as taken, so the new key is 1.
             registry.OpenKey(ClassKey(0), true);
             registry.SetValue(ClassKey(0), u"DisableIf_00", RegistryValue::Dword(1));
         },
         1},
        {"another instance's key, left out of a saved registry",
         [&](platform::Registry& registry) { driverValue(registry, other, 0); }, 1},
        {"keys 0 and 1 taken, one by each rule",
         [&](platform::Registry& registry) {
             // Key 1 is claimed through another instance's Driver value, and key 0 only exists;
             // both rules apply, so the new key is 2.
             driverValue(registry, other, 1);
             registry.OpenKey(ClassKey(0), true);
         },
         2},
        {"the instance's own key from an earlier run", [&](platform::Registry& registry) {
             // The plugged instance already points at key 5, so that key is reused rather than the
             // lowest free one.
             driverValue(registry, kDefaultInstance, 5);
         },
         5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        x9tr::Machine machine;
        auto& registry = machine.World().Registry();
        c.Before(registry);
        // A snapshot of key 0's values taken before plugging, so the test can check that a key it
        // did not pick keeps exactly those values.
        const std::vector<std::u16string> handMade = registry.ValueNames(ClassKey(0));
        DeviceNode* node = machine.Plug(std::make_unique<handset::Handset>(handset::DefaultHandsetProfile()));
        machine.Settle();
        EXPECT_EQ(node->StartStatus, STATUS_SUCCESS);
        EXPECT_EQ(node->SoftwareKeyPath, ClassKey(c.Expected));
        EXPECT_TRUE(registry.KeyExists(ClassKey(c.Expected)));
        RegistryValue value;
        ASSERT_EQ(registry.QueryValue(kDefaultInstance, u"Driver", &value), STATUS_SUCCESS);
        // The Driver value is relative to the Control\Class key; joined with it, the value must
        // equal the chosen key's full path.
        EXPECT_EQ(std::u16string(platform::kControlKey) + u"\\Class\\" + *value.AsString(), ClassKey(c.Expected));
        // The MatchingDeviceId check is skipped for the case that reuses key 5.
        if (c.Expected != 5) {
            // A key the installer makes says which of the node's IDs its driver was installed for.
            ASSERT_EQ(registry.QueryValue(ClassKey(c.Expected), u"MatchingDeviceId", &value), STATUS_SUCCESS);
            EXPECT_EQ(value.AsString(), u"USB\\VID_0ABC&PID_1D2E");
        }
        // When key 0 is the new key it must hold exactly one value; otherwise its value count must
        // equal the snapshot.
        EXPECT_EQ(registry.ValueNames(ClassKey(0)).size(), c.Expected == 0 ? 1u : handMade.size());
    }
}

// A driver whose start callbacks fail as the running case says.
enum class Plan { FailedCall, Check, CallThenCheck, Silent, CallInAnEvent, CallButSuccess, DeviceAdd, D0Entry };
// Read by the start callbacks and set by the test before each case.
Plan plan = Plan::FailedCall;
// Counts EvtDeviceReleaseHardware calls; reset for each case.
int releases = 0;

// Makes a collection and deletes it again when it was created; callers ignore the returned handle.
// With a fault armed on WdfCollectionCreate, the creation fails, and that failed call is what the
// cases expect to be noted.
WDFCOLLECTION TryCollection()
{
    WDFCOLLECTION collection = nullptr;
    if (NT_SUCCESS(WdfCollectionCreate(WDF_NO_OBJECT_ATTRIBUTES, &collection))) {
        WdfObjectDelete(collection);
    }
    return collection;
}

NTSTATUS PlannedPrepareHardware(WDFDEVICE, WDFCMRESLIST, WDFCMRESLIST)
{
    switch (plan) {
    // Returns the failed call's own status, so the node's start status is the armed fault's
    // STATUS_INSUFFICIENT_RESOURCES.
    case Plan::FailedCall: {
        WDFCOLLECTION collection = nullptr;
        return WdfCollectionCreate(WDF_NO_OBJECT_ATTRIBUTES, &collection);
    }
    case Plan::Check:
        RecordFailedCheck("the test check", STATUS_NOT_SUPPORTED);
        return STATUS_UNSUCCESSFUL; // the driver's own status stays
    case Plan::CallThenCheck:
        // A failed call followed by a check; the record keeps the later check.
        TryCollection();
        RecordFailedCheck("the check after the call", STATUS_UNSUCCESSFUL);
        return STATUS_UNSUCCESSFUL;
    case Plan::CallInAnEvent: {
        // What fails in an event a wait runs is not this callback's doing.
        bool ran = false;
        // The failing call runs in an event that this callback posts and then waits for; the case
        // expects the record to carry no note.
        auto& dispatcher = platform::Platform::Current().Dispatcher();
        dispatcher.Post([&ran] { TryCollection(); ran = true; }, "a failing call elsewhere");
        dispatcher.WaitUntil([&ran] { return ran; }, std::nullopt);
        return STATUS_UNSUCCESSFUL;
    }
    case Plan::CallButSuccess:
        // The call fails but the callback succeeds, so the start succeeds and there is no failure
        // record.
        TryCollection();
        return STATUS_SUCCESS;
    case Plan::Silent:
        // Fails without a noted call or check, so the record names the callback with no note.
        return STATUS_IO_TIMEOUT;
    case Plan::DeviceAdd:
    // These plans fail outside this callback, so prepare hardware succeeds here.
    case Plan::D0Entry:
        break;
    }
    return STATUS_SUCCESS;
}

NTSTATUS PlannedD0Entry(WDFDEVICE, WDF_POWER_DEVICE_STATE)
{
    // Fails only after prepare hardware has succeeded, so release hardware runs once.
    return plan == Plan::D0Entry ? STATUS_DEVICE_NOT_CONNECTED : STATUS_SUCCESS;
}

NTSTATUS PlannedReleaseHardware(WDFDEVICE, WDFCMRESLIST)
{
    ++releases;
    return STATUS_SUCCESS;
}

// WdfDeviceCreate's status is returned as is, so in the DeviceAdd plan the armed fault makes
// device add fail.
NTSTATUS PlannedDeviceAdd(WDFDRIVER, PWDFDEVICE_INIT DeviceInit)
{
    WDF_PNPPOWER_EVENT_CALLBACKS callbacks;
    WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&callbacks);
    callbacks.EvtDevicePrepareHardware = PlannedPrepareHardware;
    callbacks.EvtDeviceD0Entry = PlannedD0Entry;
    callbacks.EvtDeviceReleaseHardware = PlannedReleaseHardware;
    WdfDeviceInitSetPnpPowerEventCallbacks(DeviceInit, &callbacks);
    WDFDEVICE device = nullptr;
    return WdfDeviceCreate(&DeviceInit, WDF_NO_OBJECT_ATTRIBUTES, &device);
}

NTSTATUS PlannedDriverEntry(PDRIVER_OBJECT DriverObject, PCUNICODE_STRING RegistryPath)
{
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, PlannedDeviceAdd);
    return WdfDriverCreate(DriverObject, RegistryPath, WDF_NO_OBJECT_ATTRIBUTES, &config, nullptr);
}

TEST(PnpStartFailure, TheRecordNamesTheCallbackAndTheLastFailingCallOrCheck)
{
    struct Case {
        const char* Name;
        Plan Does;
        NTSTATUS Status; // the node's start status: the driver's own
        const char* Callback;
        std::optional<FailureNote> Note;
    };
    using Kind = FailureNote::Kind;
    const Case cases[] = {
        {"a framework call fails", Plan::FailedCall, STATUS_INSUFFICIENT_RESOURCES, "EvtDevicePrepareHardware",
         FailureNote{Kind::Call, "WdfCollectionCreate", STATUS_INSUFFICIENT_RESOURCES}},
        {"a check of the driver's", Plan::Check, STATUS_UNSUCCESSFUL, "EvtDevicePrepareHardware",
         FailureNote{Kind::Check, "the test check", STATUS_NOT_SUPPORTED}},
        {"the last note counts", Plan::CallThenCheck, STATUS_UNSUCCESSFUL, "EvtDevicePrepareHardware",
         FailureNote{Kind::Check, "the check after the call", STATUS_UNSUCCESSFUL}},
        {"nothing noted", Plan::Silent, STATUS_IO_TIMEOUT, "EvtDevicePrepareHardware", std::nullopt},
        {"a failure in another event", Plan::CallInAnEvent, STATUS_UNSUCCESSFUL, "EvtDevicePrepareHardware",
         std::nullopt},
        {"a failed call the driver gets over", Plan::CallButSuccess, STATUS_SUCCESS, nullptr, std::nullopt},
        {"device add", Plan::DeviceAdd, STATUS_INSUFFICIENT_RESOURCES, "EvtDriverDeviceAdd",
         FailureNote{Kind::Call, "WdfDeviceCreate", STATUS_INSUFFICIENT_RESOURCES}},
        {"D0 entry", Plan::D0Entry, STATUS_DEVICE_NOT_CONNECTED, "EvtDeviceD0Entry", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Both globals are reset so each case starts from its own plan and a zero release count.
        plan = c.Does;
        releases = 0;
        x9tr::MachineOptions options;
        // An extra driver image and a manifest that binds the handset's hardware ID to it under
        // the bus class.
        options.ExtraImages = {{u"X9TRplanned", PlannedDriverEntry}};
        options.ExtraManifests = {
            platform::pnp::Manifest{u"X9TRplanned", kBusClass, {u"USB\\VID_0ABC&PID_1D2E"}, "test"}};
        x9tr::Machine machine(options);
        // DeviceAdd arms WdfDeviceCreate; FailedCall, CallThenCheck, CallInAnEvent and
        // CallButSuccess arm WdfCollectionCreate; Check, Silent and D0Entry arm nothing.
        if (c.Does == Plan::DeviceAdd) {
            machine.World().Faults().Arm("WdfDeviceCreate", STATUS_INSUFFICIENT_RESOURCES);
        } else if (c.Does != Plan::Check && c.Does != Plan::Silent && c.Does != Plan::D0Entry) {
            machine.World().Faults().Arm("WdfCollectionCreate", STATUS_INSUFFICIENT_RESOURCES);
        }
        DeviceNode* node = machine.Plug(std::make_unique<handset::Handset>(handset::DefaultHandsetProfile()));
        machine.Settle();
        // On a mismatch, the status name is printed next to the values.
        EXPECT_EQ(node->StartStatus, c.Status) << NtStatusName(node->StartStatus);
        // A null callback marks the one case whose start succeeds, which must leave no failure
        // record.
        if (c.Callback == nullptr) {
            EXPECT_FALSE(node->Failure.has_value());
            continue;
        }
        ASSERT_TRUE(node->Failure.has_value());
        EXPECT_EQ(node->Failure->Driver, u"X9TRplanned");
        EXPECT_EQ(node->Failure->Callback, c.Callback);
        // The note must be present exactly when the case expects one, before its fields are
        // compared.
        ASSERT_EQ(node->Failure->Note.has_value(), c.Note.has_value());
        if (c.Note) {
            EXPECT_EQ(node->Failure->Note->What, c.Note->What);
            EXPECT_EQ(node->Failure->Note->Text, c.Note->Text);
            EXPECT_EQ(node->Failure->Note->Status, c.Note->Status);
        }
        // A start that failed after device add is undone once.
        EXPECT_EQ(releases, c.Does == Plan::DeviceAdd ? 0 : 1);
    }
}

} // namespace
