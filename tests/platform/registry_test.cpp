// The registry: typed values, key and name case, failures on demand, the
// framework's key operations, and the JSON file the x9tr program keeps.
#include "platform/wdf/wdf_registry.h"
#include "tests/support/world.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

namespace {

using platform::Registry;
using platform::RegistryValue;

// Parameters key of the X9TRbus service, spelled in mixed case; the tests below create it or look
// it up under other spellings.
constexpr char16_t kKey[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\X9TRbus\\Parameters";

// Opening without create must fail on an absent key, and creating it must also create every
// ancestor. Key paths and value names then match whatever their case.
TEST(Registry, ValuesAreTypedAndNamesIgnoreCase)
{
    Registry registry;
    // With create false, an absent key gives STATUS_OBJECT_NAME_NOT_FOUND instead of being made.
    EXPECT_EQ(registry.OpenKey(kKey, false), STATUS_OBJECT_NAME_NOT_FOUND);
    ASSERT_EQ(registry.OpenKey(kKey, true), STATUS_SUCCESS);
    EXPECT_TRUE(registry.KeyExists(u"\\REGISTRY\\MACHINE\\system")); // the keys above were made too
    ASSERT_EQ(registry.SetValue(kKey, u"NextInstanceNumber", RegistryValue::Dword(3)), STATUS_SUCCESS);

    RegistryValue value;
    // All lower case and with a trailing backslash, this path must still reach kKey, so lookup
    // folds case and ignores a final separator.
    ASSERT_EQ(registry.QueryValue(u"\\registry\\machine\\system\\currentcontrolset\\services\\x9trbus\\parameters\\",
                                  u"NEXTINSTANCENUMBER", &value),
              STATUS_SUCCESS);
    EXPECT_EQ(value.AsDword(), 3u);
    // Each typed accessor answers only for its own type; a DWORD read as a string gives nullopt
    // rather than a conversion.
    EXPECT_EQ(value.AsString(), std::nullopt);
    EXPECT_EQ(RegistryValue::String(u"COM3").AsString(), u"COM3");
    EXPECT_EQ(RegistryValue::String(u"COM3").AsDword(), std::nullopt);
    // AsDword needs four bytes of data, so one byte gives nullopt even though the type is
    // REG_DWORD.
    EXPECT_EQ((RegistryValue{REG_DWORD, {std::byte{1}}}).AsDword(), std::nullopt); // short DWORD data

    // The value name is matched without case; deleting it a second time reports not found rather
    // than succeeding again.
    EXPECT_EQ(registry.DeleteValue(kKey, u"nextinstancenumber"), STATUS_SUCCESS);
    EXPECT_EQ(registry.QueryValue(kKey, u"NextInstanceNumber", &value), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(registry.DeleteValue(kKey, u"NextInstanceNumber"), STATUS_OBJECT_NAME_NOT_FOUND);
}

// FailOpen arms a failure for a key, FailWrite for one value name on a key, and ClearFailures
// disarms them all.
TEST(Registry, FailuresOnDemand)
{
    Registry registry;
    registry.OpenKey(kKey, true);
    // Armed after the key exists, so it is the open of an existing key that fails.
    registry.FailOpen(kKey, STATUS_ACCESS_DENIED);
    registry.FailWrite(kKey, u"Locked", STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(registry.OpenKey(kKey, false), STATUS_ACCESS_DENIED);
    EXPECT_EQ(registry.SetValue(kKey, u"Locked", RegistryValue::Dword(1)), STATUS_INSUFFICIENT_RESOURCES);
    // Another value name on the same key is untouched by the armed write failure.
    EXPECT_EQ(registry.SetValue(kKey, u"Free", RegistryValue::Dword(1)), STATUS_SUCCESS);
    registry.ClearFailures();
    EXPECT_EQ(registry.OpenKey(kKey, false), STATUS_SUCCESS);
}

// KeysBelow lists every descendant at any depth, each in the case it was created with, and nothing
// that merely shares the name's leading characters.
TEST(Registry, KeysBelowAKeyAtAnyDepthAndNoOthers)
{
    Registry registry;
    registry.OpenKey(u"\\Registry\\Machine\\Enum\\USB\\A\\1", true);
    registry.OpenKey(u"\\Registry\\Machine\\Enum\\usb\\B", true);
    registry.OpenKey(u"\\Registry\\Machine\\Enum\\USBX", true); // a sibling whose name starts alike
    // Shares the characters "Enum" with no separator after them, so it must not count as below
    // Enum.
    registry.OpenKey(u"\\Registry\\Machine\\Enumerated", true);
    // Enum\USB\A was never opened itself but exists as an ancestor of A\1; the second USB key
    // keeps its lower-case spelling "usb".
    const std::vector<std::u16string> expected = {u"\\Registry\\Machine\\Enum\\USB\\A",
                                                  u"\\Registry\\Machine\\Enum\\USB\\A\\1",
                                                  u"\\Registry\\Machine\\Enum\\usb\\B"};
    EXPECT_EQ(registry.KeysBelow(u"\\REGISTRY\\MACHINE\\ENUM\\USB\\"), expected);
    // A leaf gives an empty list.
    EXPECT_TRUE(registry.KeysBelow(u"\\Registry\\Machine\\Enum\\USB\\A\\1").empty());
    // An absent key also gives an empty list, not an error.
    EXPECT_TRUE(registry.KeysBelow(u"\\Registry\\Machine\\Nowhere").empty());
}

TEST(Registry, FrameworkKeyOperations)
{
    x9tr::test::DriverWorld world(u"X9TRbus");
    world.AsDriver([&] {
        WDFKEY key = nullptr;
        UNICODE_STRING path = RTL_CONSTANT_STRING(kKey);
        // The absolute path is not there yet, so a plain open fails while the driver's parameters
        // call that follows succeeds.
        EXPECT_EQ(WdfRegistryOpenKey(nullptr, &path, KEY_READ, WDF_NO_OBJECT_ATTRIBUTES, &key),
                  STATUS_OBJECT_NAME_NOT_FOUND);
        ASSERT_EQ(WdfDriverOpenParametersRegistryKey(world.Driver(), STANDARD_RIGHTS_ALL, WDF_NO_OBJECT_ATTRIBUTES, &key),
                  STATUS_SUCCESS);

        UNICODE_STRING number = RTL_CONSTANT_STRING(u"Number");
        UNICODE_STRING name = RTL_CONSTANT_STRING(u"PortName");
        ULONG value = 1234;
        // A failed query leaves the output alone: value keeps 1234.
        EXPECT_EQ(WdfRegistryQueryULong(key, &number, &value), STATUS_OBJECT_NAME_NOT_FOUND);
        EXPECT_EQ(value, 1234u);
        // The largest ULONG must come back unchanged.
        ASSERT_EQ(WdfRegistryAssignULong(key, &number, 0xFFFFFFFF), STATUS_SUCCESS);
        ASSERT_EQ(WdfRegistryQueryULong(key, &number, &value), STATUS_SUCCESS);
        EXPECT_EQ(value, 0xFFFFFFFFu);

        UNICODE_STRING com = RTL_CONSTANT_STRING(u"COM12");
        ASSERT_EQ(WdfRegistryAssignUnicodeString(key, &name, &com), STATUS_SUCCESS);
        // A REG_SZ value queried as a ULONG gives STATUS_OBJECT_TYPE_MISMATCH rather than a
        // conversion.
        EXPECT_EQ(WdfRegistryQueryULong(key, &name, &value), STATUS_OBJECT_TYPE_MISMATCH);

        WCHAR small[4];
        // Length 0, MaximumLength 8 bytes: room for four UTF-16 units.
        UNICODE_STRING tooSmall{0, sizeof(small), small};
        USHORT bytes = 0;
        // "COM12" needs 5 units = 10 bytes, and 8 < 10, so the query overflows, reports the 10
        // bytes needed and leaves Length at 0.
        EXPECT_EQ(WdfRegistryQueryUnicodeString(key, &name, &bytes, &tooSmall), STATUS_BUFFER_OVERFLOW);
        EXPECT_EQ(bytes, 10);
        EXPECT_EQ(tooSmall.Length, 0);
        WCHAR fits[5];
        // Exactly 10 bytes fits, so no room for a terminating null is required.
        UNICODE_STRING exact{0, sizeof(fits), fits};
        EXPECT_EQ(WdfRegistryQueryUnicodeString(key, &name, &bytes, &exact), STATUS_SUCCESS);
        EXPECT_EQ(platform::View(exact), u"COM12");

        UCHAR raw[3];
        ULONG needed = 0;
        ULONG type = 0;
        // The DWORD needs 4 bytes and 3 are offered; the call still reports the size and the type.
        EXPECT_EQ(WdfRegistryQueryValue(key, &number, sizeof(raw), raw, &needed, &type), STATUS_BUFFER_OVERFLOW);
        EXPECT_EQ(needed, 4u);
        EXPECT_EQ(type, REG_DWORD);
        EXPECT_EQ(WdfRegistryRemoveValue(key, &number), STATUS_SUCCESS);
        WdfRegistryClose(key);
    });
}

// RTL_REGISTRY_DEVICEMAP makes "SERIALCOMM" relative to \Registry\Machine\Hardware\DeviceMap; the
// value name is the device path and the data is the port name.
TEST(Registry, DeviceMapThroughTheKernelCalls)
{
    platform::Platform world;
    WCHAR port[] = u"COM5";
    // sizeof(port) is 10 bytes, the terminating null included, yet the stored value must equal
    // what RegistryValue::String builds from "COM5".
    EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_DEVICEMAP, u"SERIALCOMM", u"\\Device\\X9TRmdm0", REG_SZ, port,
                                    sizeof(port)),
              STATUS_SUCCESS);
    RegistryValue value;
    ASSERT_EQ(world.Registry().QueryValue(u"\\Registry\\Machine\\Hardware\\DeviceMap\\SERIALCOMM",
                                          u"\\Device\\X9TRmdm0", &value),
              STATUS_SUCCESS);
    EXPECT_EQ(value, RegistryValue::String(u"COM5"));
    EXPECT_EQ(RtlDeleteRegistryValue(RTL_REGISTRY_DEVICEMAP, u"SERIALCOMM", u"\\Device\\X9TRmdm0"), STATUS_SUCCESS);
    // A second delete finds nothing.
    EXPECT_EQ(RtlDeleteRegistryValue(RTL_REGISTRY_DEVICEMAP, u"SERIALCOMM", u"\\Device\\X9TRmdm0"),
              STATUS_OBJECT_NAME_NOT_FOUND);
}

// Covers a DWORD above 2^31, a non-ASCII string, binary bytes 0x00 and 0xFF, and a key holding no
// values.
TEST(RegistryJson, RoundTripKeepsEveryType)
{
    Registry registry;
    registry.OpenKey(kKey, true);
    registry.SetValue(kKey, u"NextInstanceNumber", RegistryValue::Dword(4000000000u));
    registry.SetValue(kKey, u"PortName", RegistryValue::String(u"COM3 \u00e9"));
    registry.SetValue(kKey, u"Blob", RegistryValue{REG_BINARY, {std::byte{0}, std::byte{0xFF}}});
    registry.OpenKey(u"\\Registry\\Machine\\Empty", true);

    Registry loaded;
    loaded.LoadJsonText(registry.SaveJsonText(), "saved");
    // Saving the reloaded registry must give the very same text, so the output does not vary
    // between saves.
    EXPECT_EQ(loaded.SaveJsonText(), registry.SaveJsonText());
    RegistryValue blob;
    // A value name given in another case is still found after a load.
    ASSERT_EQ(loaded.QueryValue(kKey, u"blob", &blob), STATUS_SUCCESS);
    EXPECT_EQ(blob.Type, REG_BINARY);
    EXPECT_EQ(blob.Data.size(), 2u);
}

TEST(RegistryJson, TheHardwareHiveIsNotKept)
{
    // The device map is the machine's picture of the devices present now;
    // a saved one would name ports that are gone at the next start.
    Registry registry;
    const std::u16string map = std::u16string(platform::kDeviceMapKey) + u"\\SERIALCOMM";
    registry.OpenKey(map, true);
    registry.SetValue(map, u"\\Device\\X9TRmdm0", RegistryValue::String(u"COM3"));
    // Begins with "Hardware" but is a different key, so leaving the hardware hive out must go by
    // whole key names.
    const std::u16string lookalike = u"\\Registry\\Machine\\HardwareProfiles";
    registry.OpenKey(lookalike, true);
    registry.SetValue(lookalike, u"Kept", RegistryValue::Dword(1));

    Registry loaded;
    loaded.LoadJsonText(registry.SaveJsonText(), "saved");
    RegistryValue value;
    EXPECT_NE(loaded.QueryValue(map, u"\\Device\\X9TRmdm0", &value), STATUS_SUCCESS);
    EXPECT_EQ(loaded.QueryValue(lookalike, u"Kept", &value), STATUS_SUCCESS);
}

// Each bad document must throw a runtime_error whose message starts with the given file name and a
// colon and names the fault, and the registry must keep what it held.
TEST(RegistryJson, MalformedDocumentsAreRefusedWithTheFault)
{
    struct Case {
        const char* Text;
        const char* Fault;
    };
    // -1 and 4294967296 lie one step outside each end of the DWORD range; "abc" has an odd number
    // of hex digits.
    const Case cases[] = {
        {"{", "not valid JSON"},
        {"[1]", "an object of key paths"},
        {R"({"\\Registry\\A": 5})", "a key is an object of values"},
        {R"({"Registry": {}})", "starts with \\"},
        {R"({"\\Registry\\A": {"V": -1}})", "0..4294967295"},
        {R"({"\\Registry\\A": {"V": 4294967296}})", "0..4294967295"},
        {R"({"\\Registry\\A": {"V": true}})", "a value is a number"},
        {R"({"\\Registry\\A": {"V": {"type": 3, "hex": "abc"}}})", "hex bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Text);
        Registry registry;
        // A key is present before the load, so the check after the throw shows that a refused
        // document does not clear it.
        registry.OpenKey(kKey, true);
        try {
            registry.LoadJsonText(c.Text, "reg.json");
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& error) {
            const std::string message = error.what();
            // rfind from position 0 returns 0 only when the message begins with this prefix.
            EXPECT_EQ(message.rfind("reg.json: ", 0), 0u) << message;
            EXPECT_NE(message.find(c.Fault), std::string::npos) << message;
        }
        EXPECT_TRUE(registry.KeyExists(kKey)); // left as it was
    }
}

TEST(RegistryJson, FilesLoadAndSave)
{
    // testing::TempDir ends in a separator, so the name is appended directly.
    const std::string file = testing::TempDir() + "x9tr_registry_test.json";
    Registry registry;
    registry.OpenKey(kKey, true);
    registry.SetValue(kKey, u"NextInstanceNumber", RegistryValue::Dword(2));
    registry.SaveJson(file);
    Registry loaded;
    loaded.LoadJson(file);
    RegistryValue value;
    ASSERT_EQ(loaded.QueryValue(kKey, u"NextInstanceNumber", &value), STATUS_SUCCESS);
    EXPECT_EQ(value.AsDword(), 2u);
    std::remove(file.c_str());
    // Once the file is removed, loading throws instead of giving an empty registry.
    EXPECT_THROW(loaded.LoadJson(file), std::runtime_error);
}

} // namespace
