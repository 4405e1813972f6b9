// The serial control codes and their records.
#include "tools/serial_records.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <limits>

namespace x9tr {

namespace {

#define X9TR_FIELD(record, field) \
    RecordField { #field, offsetof(record, field), sizeof(record::field), std::is_signed_v<decltype(record::field)> }

// The plain one-value records (here and kUchar) are written out by hand as one field at offset 0.
// Signed keeps its default of false, so a ULONG value is read and written unsigned, from 0 to
// 4294967295.
const RecordLayout kUlong{"ULONG", sizeof(ULONG), {{"Value", 0, sizeof(ULONG)}}};
const RecordLayout kBaudRate{"SERIAL_BAUD_RATE", sizeof(SERIAL_BAUD_RATE), {X9TR_FIELD(SERIAL_BAUD_RATE, BaudRate)}};
const RecordLayout kLineControl{"SERIAL_LINE_CONTROL",
                                sizeof(SERIAL_LINE_CONTROL),
                                {X9TR_FIELD(SERIAL_LINE_CONTROL, StopBits), X9TR_FIELD(SERIAL_LINE_CONTROL, Parity),
                                 X9TR_FIELD(SERIAL_LINE_CONTROL, WordLength)}};
const RecordLayout kTimeouts{"SERIAL_TIMEOUTS",
                             sizeof(SERIAL_TIMEOUTS),
                             {X9TR_FIELD(SERIAL_TIMEOUTS, ReadIntervalTimeout),
                              X9TR_FIELD(SERIAL_TIMEOUTS, ReadTotalTimeoutMultiplier),
                              X9TR_FIELD(SERIAL_TIMEOUTS, ReadTotalTimeoutConstant),
                              X9TR_FIELD(SERIAL_TIMEOUTS, WriteTotalTimeoutMultiplier),
                              X9TR_FIELD(SERIAL_TIMEOUTS, WriteTotalTimeoutConstant)}};
const RecordLayout kQueueSize{"SERIAL_QUEUE_SIZE",
                              sizeof(SERIAL_QUEUE_SIZE),
                              {X9TR_FIELD(SERIAL_QUEUE_SIZE, InSize), X9TR_FIELD(SERIAL_QUEUE_SIZE, OutSize)}};
const RecordLayout kChars{"SERIAL_CHARS",
                          sizeof(SERIAL_CHARS),
                          {X9TR_FIELD(SERIAL_CHARS, EofChar), X9TR_FIELD(SERIAL_CHARS, ErrorChar),
                           X9TR_FIELD(SERIAL_CHARS, BreakChar), X9TR_FIELD(SERIAL_CHARS, EventChar),
                           X9TR_FIELD(SERIAL_CHARS, XonChar), X9TR_FIELD(SERIAL_CHARS, XoffChar)}};
const RecordLayout kHandFlow{"SERIAL_HANDFLOW",
                             sizeof(SERIAL_HANDFLOW),
                             {X9TR_FIELD(SERIAL_HANDFLOW, ControlHandShake), X9TR_FIELD(SERIAL_HANDFLOW, FlowReplace),
                              X9TR_FIELD(SERIAL_HANDFLOW, XonLimit), X9TR_FIELD(SERIAL_HANDFLOW, XoffLimit)}};
// Pairs each flag's mask with its stringized macro name, so NamedBits prints the system's own
// names for set bits.
#define X9TR_BIT(name) NamedBit{name, #name}
// NamedBits lists set bits in the order of this table.
const NamedBit kErrorBits[] = {X9TR_BIT(SERIAL_ERROR_BREAK), X9TR_BIT(SERIAL_ERROR_FRAMING),
                               X9TR_BIT(SERIAL_ERROR_OVERRUN), X9TR_BIT(SERIAL_ERROR_QUEUEOVERRUN),
                               X9TR_BIT(SERIAL_ERROR_PARITY)};
const NamedBit kHoldBits[] = {X9TR_BIT(SERIAL_TX_WAITING_FOR_CTS),   X9TR_BIT(SERIAL_TX_WAITING_FOR_DSR),
                              X9TR_BIT(SERIAL_TX_WAITING_FOR_DCD),   X9TR_BIT(SERIAL_TX_WAITING_FOR_XON),
                              X9TR_BIT(SERIAL_TX_WAITING_XOFF_SENT), X9TR_BIT(SERIAL_TX_WAITING_ON_BREAK),
                              X9TR_BIT(SERIAL_RX_WAITING_FOR_DSR)};
#undef X9TR_BIT

// Errors and HoldReasons are built by hand rather than with X9TR_FIELD so that they can carry
// their bit tables. Both are unsigned 4-byte fields that NamedBits can name bit by bit.
const RecordLayout kStatus{"SERIAL_STATUS",
                           sizeof(SERIAL_STATUS),
                           {RecordField{"Errors", offsetof(SERIAL_STATUS, Errors), sizeof(ULONG), false, kErrorBits},
                            RecordField{"HoldReasons", offsetof(SERIAL_STATUS, HoldReasons), sizeof(ULONG), false,
                                        kHoldBits},
                            X9TR_FIELD(SERIAL_STATUS, AmountInInQueue), X9TR_FIELD(SERIAL_STATUS, AmountInOutQueue),
                            X9TR_FIELD(SERIAL_STATUS, EofReceived), X9TR_FIELD(SERIAL_STATUS, WaitForImmediate)}};
const RecordLayout kXoffCounter{"SERIAL_XOFF_COUNTER",
                                sizeof(SERIAL_XOFF_COUNTER),
                                {X9TR_FIELD(SERIAL_XOFF_COUNTER, Timeout), X9TR_FIELD(SERIAL_XOFF_COUNTER, Counter),
                                 X9TR_FIELD(SERIAL_XOFF_COUNTER, XoffChar)}};
const RecordLayout kPerfStats{"SERIALPERF_STATS",
                              sizeof(SERIALPERF_STATS),
                              {X9TR_FIELD(SERIALPERF_STATS, ReceivedCount),
                               X9TR_FIELD(SERIALPERF_STATS, TransmittedCount),
                               X9TR_FIELD(SERIALPERF_STATS, FrameErrorCount),
                               X9TR_FIELD(SERIALPERF_STATS, SerialOverrunErrorCount),
                               X9TR_FIELD(SERIALPERF_STATS, BufferOverrunErrorCount),
                               X9TR_FIELD(SERIALPERF_STATS, ParityErrorCount)}};
// Fields are listed in declaration order, and DecodeRecord emits them in this order, so the JSON
// reads like the struct.
const RecordLayout kCommProp{"SERIAL_COMMPROP",
                             sizeof(SERIAL_COMMPROP),
                             {X9TR_FIELD(SERIAL_COMMPROP, PacketLength), X9TR_FIELD(SERIAL_COMMPROP, PacketVersion),
                              X9TR_FIELD(SERIAL_COMMPROP, ServiceMask), X9TR_FIELD(SERIAL_COMMPROP, MaxTxQueue),
                              X9TR_FIELD(SERIAL_COMMPROP, MaxRxQueue), X9TR_FIELD(SERIAL_COMMPROP, MaxBaud),
                              X9TR_FIELD(SERIAL_COMMPROP, ProvSubType), X9TR_FIELD(SERIAL_COMMPROP, ProvCapabilities),
                              X9TR_FIELD(SERIAL_COMMPROP, SettableParams), X9TR_FIELD(SERIAL_COMMPROP, SettableBaud),
                              X9TR_FIELD(SERIAL_COMMPROP, SettableData),
                              X9TR_FIELD(SERIAL_COMMPROP, SettableStopParity),
                              X9TR_FIELD(SERIAL_COMMPROP, CurrentTxQueue), X9TR_FIELD(SERIAL_COMMPROP, CurrentRxQueue),
                              X9TR_FIELD(SERIAL_COMMPROP, ProvSpec1), X9TR_FIELD(SERIAL_COMMPROP, ProvSpec2)}};
const RecordLayout kUchar{"UCHAR", sizeof(UCHAR), {{"Value", 0, sizeof(UCHAR)}}};

#undef X9TR_FIELD

// A table entry holds the stringized code name, its value, and the layouts of the input and output
// buffers. nullptr on either side means that buffer is not described as a record.
#define X9TR_CODE(name, in, out) ControlCode{#name, name, in, out}

// Both FindControlCode overloads search this table linearly. It has static storage, so a returned
// entry pointer stays valid for the rest of the program.
const ControlCode kCodes[] = {
    X9TR_CODE(IOCTL_SERIAL_SET_BAUD_RATE, &kBaudRate, nullptr),
    X9TR_CODE(IOCTL_SERIAL_GET_BAUD_RATE, nullptr, &kBaudRate),
    X9TR_CODE(IOCTL_SERIAL_SET_QUEUE_SIZE, &kQueueSize, nullptr),
    X9TR_CODE(IOCTL_SERIAL_SET_LINE_CONTROL, &kLineControl, nullptr),
    X9TR_CODE(IOCTL_SERIAL_GET_LINE_CONTROL, nullptr, &kLineControl),
    X9TR_CODE(IOCTL_SERIAL_SET_BREAK_ON, nullptr, nullptr),
    X9TR_CODE(IOCTL_SERIAL_SET_BREAK_OFF, nullptr, nullptr),
    X9TR_CODE(IOCTL_SERIAL_IMMEDIATE_CHAR, &kUchar, nullptr),
    X9TR_CODE(IOCTL_SERIAL_SET_TIMEOUTS, &kTimeouts, nullptr),
    X9TR_CODE(IOCTL_SERIAL_GET_TIMEOUTS, nullptr, &kTimeouts),
    X9TR_CODE(IOCTL_SERIAL_SET_DTR, nullptr, nullptr),
    X9TR_CODE(IOCTL_SERIAL_CLR_DTR, nullptr, nullptr),
    X9TR_CODE(IOCTL_SERIAL_RESET_DEVICE, nullptr, nullptr),
    X9TR_CODE(IOCTL_SERIAL_SET_RTS, nullptr, nullptr),
    X9TR_CODE(IOCTL_SERIAL_CLR_RTS, nullptr, nullptr),
    X9TR_CODE(IOCTL_SERIAL_SET_XOFF, nullptr, nullptr),
    X9TR_CODE(IOCTL_SERIAL_SET_XON, nullptr, nullptr),
    X9TR_CODE(IOCTL_SERIAL_GET_WAIT_MASK, nullptr, &kUlong),
    X9TR_CODE(IOCTL_SERIAL_SET_WAIT_MASK, &kUlong, nullptr),
    X9TR_CODE(IOCTL_SERIAL_WAIT_ON_MASK, nullptr, &kUlong),
    X9TR_CODE(IOCTL_SERIAL_PURGE, &kUlong, nullptr),
    X9TR_CODE(IOCTL_SERIAL_GET_CHARS, nullptr, &kChars),
    X9TR_CODE(IOCTL_SERIAL_SET_CHARS, &kChars, nullptr),
    X9TR_CODE(IOCTL_SERIAL_GET_HANDFLOW, nullptr, &kHandFlow),
    X9TR_CODE(IOCTL_SERIAL_SET_HANDFLOW, &kHandFlow, nullptr),
    X9TR_CODE(IOCTL_SERIAL_GET_MODEMSTATUS, nullptr, &kUlong),
    X9TR_CODE(IOCTL_SERIAL_GET_COMMSTATUS, nullptr, &kStatus),
    X9TR_CODE(IOCTL_SERIAL_XOFF_COUNTER, &kXoffCounter, nullptr),
    X9TR_CODE(IOCTL_SERIAL_GET_PROPERTIES, nullptr, &kCommProp),
    X9TR_CODE(IOCTL_SERIAL_GET_DTRRTS, nullptr, &kUlong),
    X9TR_CODE(IOCTL_SERIAL_LSRMST_INSERT, &kUchar, nullptr),
    X9TR_CODE(IOCTL_SERIAL_CONFIG_SIZE, nullptr, &kUlong),
    X9TR_CODE(IOCTL_SERIAL_GET_COMMCONFIG, nullptr, nullptr),
    X9TR_CODE(IOCTL_SERIAL_SET_COMMCONFIG, nullptr, nullptr),
    X9TR_CODE(IOCTL_SERIAL_GET_STATS, nullptr, &kPerfStats),
    X9TR_CODE(IOCTL_SERIAL_CLEAR_STATS, nullptr, nullptr),
    X9TR_CODE(IOCTL_SERIAL_GET_MODEM_CONTROL, nullptr, &kUlong),
    X9TR_CODE(IOCTL_SERIAL_SET_MODEM_CONTROL, &kUlong, nullptr),
    X9TR_CODE(IOCTL_SERIAL_SET_FIFO_CONTROL, &kUlong, nullptr),
    X9TR_CODE(IOCTL_SERIAL_APPLY_DEFAULT_CONFIGURATION, nullptr, nullptr),
    X9TR_CODE(IOCTL_SERIAL_INTERNAL_DO_WAIT_WAKE, nullptr, nullptr),
    X9TR_CODE(IOCTL_SERIAL_INTERNAL_CANCEL_WAIT_WAKE, nullptr, nullptr),
    X9TR_CODE(IOCTL_SERIAL_INTERNAL_BASIC_SETTINGS, nullptr, nullptr),
    X9TR_CODE(IOCTL_SERIAL_INTERNAL_RESTORE_SETTINGS, nullptr, nullptr),
};

#undef X9TR_CODE

} // namespace

// Compares the name exactly and case-sensitively against each table name. The first match wins,
// and null means the name is not in the table.
const ControlCode* FindControlCode(std::string_view name)
{
    for (const auto& code : kCodes) {
        if (name == code.Name) {
            return &code;
        }
    }
    return nullptr;
}

// Runs the same search keyed on the numeric code value, to go from a raw code back to its name and
// layouts.
const ControlCode* FindControlCode(ULONG value)
{
    for (const auto& code : kCodes) {
        if (code.Code == value) {
            return &code;
        }
    }
    return nullptr;
}

// Starts from an all-zero buffer of the record's size, so fields the object leaves out encode as
// 0. Each key is looked up among the layout's fields, range-checked for the field's size and
// signedness, and stored little-endian at its offset. Any fault returns an empty vector with the
// reason in *fault.
std::vector<std::byte> EncodeRecord(const RecordLayout& layout, const nlohmann::json& object, std::string* fault)
{
    std::vector<std::byte> bytes(layout.Size, std::byte{0});
    if (!object.is_object()) {
        *fault = std::string("a ") + layout.Name + " is an object of its fields";
        return {};
    }
    for (const auto& [key, value] : object.items()) {
        const RecordField* field = nullptr;
        for (const auto& candidate : layout.Fields) {
            if (key == candidate.Name) {
                field = &candidate;
            }
        }
        if (field == nullptr) {
            *fault = std::string(layout.Name) + " has no field \"" + key + "\"";
            return {};
        }
        // The range follows from size and sign. A 1-byte unsigned field holds 0..255, a 2-byte
        // signed one holds -32768..32767, and a 4-byte unsigned one holds 0..4294967295.
        const long long low = field->Signed ? -(1ll << (8 * field->Size - 1)) : 0;
        const long long high = field->Signed ? (1ll << (8 * field->Size - 1)) - 1 : (1ll << (8 * field->Size)) - 1;
        long long number = 0;
        // true and false are taken as 1 and 0, so flag fields can be written as booleans.
        if (value.is_boolean()) {
            number = value.get<bool>() ? 1 : 0;
        } else if (value.is_number_integer()) {
            number = value.get<long long>();
        } else if (value.is_string()) {
            // Hex or decimal text, or MAXULONG for the all-ones value.
            const std::string text = value.get<std::string>();
            // 0xFFFFFFFF fits only an unsigned 4-byte field. In a 1- or 2-byte field, or in a
            // signed one, it fails the range check below.
            if (text == "MAXULONG") {
                number = 0xFFFFFFFFll;
            } else {
                char* end = nullptr;
                // Base 0 lets strtoll read "0x32" as hex 50 and "50" as decimal, while a leading 0
                // means octal, so "050" is 40. Text beyond the long long range saturates at the
                // limit and then fails the range check.
                number = std::strtoll(text.c_str(), &end, 0);
                // Empty text, or text with characters after the number such as "50ms", counts as
                // not a number.
                if (text.empty() || end == nullptr || *end != '\0') {
                    // high + 1 is sure to fail the range check, so every unusable value is
                    // reported by the same message, which quotes the original JSON.
                    number = high + 1;
                }
            }
        } else {
            // Floats, null, arrays and nested objects are refused the same way.
            number = high + 1;
        }
        if (number < low || number > high) {
            *fault = std::string(layout.Name) + "." + key + " does not hold " + value.dump();
            return {};
        }
        // Negative numbers become two's complement. -2 in a 1-byte signed field is 0xFE, and -1 in
        // a 2-byte one writes FF FF.
        const auto raw = static_cast<unsigned long long>(number);
        // Bytes are stored low byte first: 115200 in a 4-byte field writes 00 C2 01 00 at its
        // offset.
        for (std::size_t i = 0; i < field->Size; ++i) {
            bytes[field->Offset + i] = static_cast<std::byte>((raw >> (8 * i)) & 0xFF);
        }
    }
    return bytes;
}

// Reads each field little-endian from its offset and sign-extends the signed ones. The keys keep
// the layout's order because the result is an ordered_json.
nlohmann::ordered_json DecodeRecord(const RecordLayout& layout, std::span<const std::byte> bytes)
{
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    for (const auto& field : layout.Fields) {
        // A field that runs past the end is left out whole rather than read in part, so an empty
        // span gives an empty object.
        if (field.Offset + field.Size > bytes.size()) {
            continue;
        }
        unsigned long long raw = 0;
        for (std::size_t i = 0; i < field.Size; ++i) {
            raw |= static_cast<unsigned long long>(bytes[field.Offset + i]) << (8 * i);
        }
        // When the field's top bit is set, 2^(8*Size) is subtracted: raw 0xFE in a 1-byte signed
        // field gives 254 - 256 = -2.
        if (field.Signed && (raw >> (8 * field.Size - 1)) != 0) {
            object[field.Name] = static_cast<long long>(raw) - (1ll << (8 * field.Size));
        } else {
            // Unsigned fields, and signed ones with the top bit clear, are stored as the plain raw
            // value.
            object[field.Name] = raw;
        }
    }
    return object;
}

// For each flag field present as a nonzero integer, lists its named set bits in table order, then
// any leftover bits as one hex number. Bits are joined by " | " and fields by "; ".
std::string NamedBits(const RecordLayout& layout, const nlohmann::ordered_json& fields)
{
    std::string text;
    for (const auto& field : layout.Fields) {
        // Fields with no bit table, fields missing from the object, and values that are not
        // integers are skipped.
        if (field.Bits.empty() || !fields.contains(field.Name) || !fields[field.Name].is_number_integer()) {
            continue;
        }
        auto value = static_cast<ULONG>(fields[field.Name].get<long long>());
        // A zero field is left out entirely, so a record with no flags set gives empty text.
        if (value == 0) {
            continue;
        }
        std::string names;
        for (const auto& bit : field.Bits) {
            if ((value & bit.Mask) != 0) {
                names += (names.empty() ? "" : " | ") + std::string(bit.Name);
                // Clearing each named bit leaves only unnamed ones for the hex remainder. A value
                // with one named bit plus 0x100 set prints that bit's name, then " | 0x00000100".
                value &= ~bit.Mask;
            }
        }
        if (value != 0) {
            char rest[16];
            // "0x", eight hex digits and the terminator make 11 characters, which fit the 16-byte
            // buffer.
            std::snprintf(rest, sizeof(rest), "0x%08X", static_cast<unsigned>(value));
            names += (names.empty() ? "" : " | ") + std::string(rest);
        }
        text += (text.empty() ? "" : "; ") + std::string(field.Name) + ": " + names;
    }
    return text;
}

} // namespace x9tr
