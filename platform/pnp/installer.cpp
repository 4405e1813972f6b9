// What the system's installer does for a device node before its driver's
// device add: the node's software key (kept for its instance across runs)
// and, for a port, its COM name (kept in its hardware key and the COM name
// arbiter's database).
#include "platform/pnp/pnp_manager.h"

#include "platform/wdf/device.h"

#include <algorithm>

namespace platform::pnp {

namespace {

// The ports class and where the system keeps the COM names in use.
constexpr std::u16string_view kPortsClass = u"{4d36e978-e325-11ce-bfc1-08002be10318}";
constexpr std::u16string_view kComNameArbiterKey =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\COM Name Arbiter";
constexpr ULONG kComDbBits = 256 * 8;

} // namespace

void PnpManager::Install(DeviceNode& node, const Manifest& manifest)
{
    node.SoftwareKeyPath = SoftwareKeyFor(node, manifest);
    if (SameId(manifest.ClassGuid, kPortsClass)) {
        AssignPortName(node);
    }
}

std::u16string PnpManager::SoftwareKeyFor(DeviceNode& node, const Manifest& manifest)
{
    auto& registry = world_.Registry();
    const std::u16string enumKey = std::u16string(kEnumKey) + u"\\" + node.InstancePath;
    const std::u16string classKey = std::u16string(kControlKey) + u"\\Class\\";
    registry.OpenKey(enumKey, true);
    // An instance installed before keeps its key, as its Driver value names it.
    if (auto existing = DriverValue(enumKey); existing && !existing->empty()) {
        registry.OpenKey(classKey + *existing, true);
        return classKey + *existing;
    }
    // A new instance gets the lowest key of its class that is neither there
    // (made by hand, or by another instance) nor named by another instance's
    // Driver value (its key may have been left out of a saved registry).
    std::vector<std::u16string> claimed;
    for (const auto& instanceKey : registry.KeysBelow(kEnumKey)) {
        if (auto driver = DriverValue(instanceKey); driver && !driver->empty()) {
            claimed.push_back(classKey + *driver);
        }
    }
    auto taken = [&](const std::u16string& path) {
        return registry.KeyExists(path) || std::any_of(claimed.begin(), claimed.end(), [&](const auto& other) {
                   return SameId(other, path);
               });
    };
    ULONG index = 0;
    while (taken(wdf::SoftwareKeyPathFor(manifest.ClassGuid, index)) && index < 9999) {
        ++index;
    }
    const std::u16string path = wdf::SoftwareKeyPathFor(manifest.ClassGuid, index);
    registry.OpenKey(path, true);
    // What the installer writes into the key it makes: the key is then kept
    // in a saved registry even before a driver writes to it.
    registry.SetValue(path, u"MatchingDeviceId", RegistryValue::String(node.MatchingDeviceId));
    registry.SetValue(enumKey, u"Driver", RegistryValue::String(path.substr(classKey.size())));
    registry.SetValue(enumKey, u"Service", RegistryValue::String(manifest.Service));
    return path;
}

std::optional<std::u16string> PnpManager::DriverValue(const std::u16string& instanceKey) const
{
    RegistryValue value;
    if (!NT_SUCCESS(world_.Registry().QueryValue(instanceKey, u"Driver", &value))) {
        return std::nullopt;
    }
    return value.AsString();
}

void PnpManager::AssignPortName(DeviceNode& node)
{
    auto& registry = world_.Registry();
    const std::u16string hardwareKey = node.HardwareKeyPath();
    registry.OpenKey(hardwareKey, true);
    RegistryValue comDb;
    if (!NT_SUCCESS(registry.QueryValue(kComNameArbiterKey, u"ComDB", &comDb)) || comDb.Type != REG_BINARY) {
        comDb = RegistryValue{REG_BINARY, {}};
    }
    comDb.Data.resize(kComDbBits / 8, std::byte{0});
    auto bit = [&](ULONG number) -> std::byte& { return comDb.Data[(number - 1) / 8]; };
    auto mask = [](ULONG number) { return static_cast<std::byte>(1u << ((number - 1) % 8)); };

    RegistryValue existing;
    if (NT_SUCCESS(registry.QueryValue(hardwareKey, u"PortName", &existing))) {
        if (auto name = existing.AsString(); name && !name->empty()) {
            // Installed before: the port keeps its name, and the name stays taken.
            node.PortName = *name;
            if (name->size() > 3 && SameId(name->substr(0, 3), u"COM")) {
                ULONG number = 0;
                for (char16_t c : name->substr(3)) {
                    number = (c >= u'0' && c <= u'9' && number < kComDbBits) ? number * 10 + (c - u'0') : kComDbBits + 1;
                }
                if (number >= 1 && number <= kComDbBits) {
                    bit(number) |= mask(number);
                    registry.OpenKey(kComNameArbiterKey, true);
                    registry.SetValue(kComNameArbiterKey, u"ComDB", comDb);
                }
            }
            return;
        }
    }
    // COM1 and COM2 are the machine's own ports.
    for (ULONG number = 3; number <= kComDbBits; ++number) {
        if ((bit(number) & mask(number)) != std::byte{0}) {
            continue;
        }
        bit(number) |= mask(number);
        registry.OpenKey(kComNameArbiterKey, true);
        registry.SetValue(kComNameArbiterKey, u"ComDB", comDb);
        node.PortName = u"COM" + Utf8ToUtf16(std::to_string(number));
        registry.SetValue(hardwareKey, u"PortName", RegistryValue::String(node.PortName));
        return;
    }
}

} // namespace platform::pnp
