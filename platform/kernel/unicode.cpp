// Counted-string operations and the bounded wide printf behind
// RtlUnicodeStringPrintf and RtlStringCbPrintfW.
#include "platform/kernel/unicode.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

// The largest byte count a USHORT counted string can describe while staying even;
// RtlInitUnicodeString keeps Length one WCHAR below it so that MaximumLength, which adds room for
// the NUL, still fits in a USHORT.
constexpr USHORT kMaxCountedBytes = 0xFFFE;

// Folds only a to z; every other code unit, including letters outside ASCII, compares as it is.
WCHAR UpcaseAscii(WCHAR c) { return (c >= u'a' && c <= u'z') ? static_cast<WCHAR>(c - 32) : c; }

// Length is in bytes, so an odd trailing byte is dropped from the character count.
std::size_t Chars(PCUNICODE_STRING text) { return text->Length / sizeof(WCHAR); }

// Appends characters to a bounded output, remembering whether any were cut.
class BoundedOutput {
public:
    // Writes no terminator; callers get the count from Used and add a NUL themselves if they need
    // one.
    explicit BoundedOutput(std::span<WCHAR> destination) : destination_(destination) {}

    // Past the end the character is dropped but the overflow is remembered, so formatting can go
    // on and report STATUS_BUFFER_OVERFLOW with the truncated text in place.
    void Put(WCHAR c)
    {
        if (used_ < destination_.size()) {
            destination_[used_++] = c;
        } else {
            overflow_ = true;
        }
    }
    void Repeat(WCHAR c, std::size_t count)
    {
        for (std::size_t i = 0; i < count; ++i) {
            Put(c);
        }
    }
    std::size_t Used() const { return used_; }
    bool Overflow() const { return overflow_; }

private:
    std::span<WCHAR> destination_;
    std::size_t used_ = 0;
    bool overflow_ = false;
};

// One parsed conversion. Size picks how integers are cut; Narrow is set only by h and Wide only by
// l or w, and together with the conversion letter they choose the string kind.
struct Spec {
    bool LeftAlign = false;
    bool ZeroPad = false;
    std::size_t Width = 0;
    bool HasPrecision = false;
    std::size_t Precision = 0;
    enum { Default, Short, Long, LongLong } Size = Default;
    bool Narrow = false;
    bool Wide = false;
};

// The pad is measured against the whole body, sign included: width 5 with zero pad turns "-42"
// into "-0042". Left alignment wins over zero padding because the zero branch is reached only when
// LeftAlign is false, and text conversions (numeric false) always pad with spaces.
void PutPadded(BoundedOutput& out, const Spec& spec, std::u16string_view body, bool numeric)
{
    const std::size_t pad = spec.Width > body.size() ? spec.Width - body.size() : 0;
    if (!spec.LeftAlign) {
        if (numeric && spec.ZeroPad) {
            // A zero pad goes after the sign.
            std::size_t start = 0;
            if (!body.empty() && body.front() == u'-') {
                out.Put(u'-');
                start = 1;
            }
            out.Repeat(u'0', pad);
            for (std::size_t i = start; i < body.size(); ++i) {
                out.Put(body[i]);
            }
            return;
        }
        out.Repeat(u' ', pad);
    }
    for (WCHAR c : body) {
        out.Put(c);
    }
    if (spec.LeftAlign) {
        out.Repeat(u' ', pad);
    }
}

// The do-while emits at least one digit, so zero becomes "0"; digits are prepended from least
// significant up, e.g. 255 in base 16 upper gives "FF".
std::u16string FormatUnsigned(unsigned long long value, unsigned base, bool upper)
{
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::u16string text;
    do {
        text.insert(text.begin(), static_cast<WCHAR>(digits[value % base]));
        value /= base;
    } while (value != 0);
    return text;
}

// With no size or l the value is cut to 32 bits, so %x of 0x100000001 prints "1"; only ll or I64
// keeps all 64 bits, and h keeps 16.
unsigned long long Truncate(unsigned long long value, const Spec& spec)
{
    switch (spec.Size) {
    case Spec::Short:
        return static_cast<USHORT>(value);
    case Spec::LongLong:
        return value;
    default:
        return static_cast<ULONG>(value);
    }
}

// The signed counterpart: %hd of 65535 prints -1, and without ll or I64 a 64-bit value wraps to
// its low 32 bits.
long long TruncateSigned(long long value, const Spec& spec)
{
    switch (spec.Size) {
    case Spec::Short:
        return static_cast<std::int16_t>(value);
    case Spec::LongLong:
        return value;
    default:
        return static_cast<LONG>(value);
    }
}

} // namespace

// The result points at Source itself, so it is valid only as long as Source is; a null Source
// gives an empty string with a null Buffer.
void RtlInitUnicodeString(PUNICODE_STRING Destination, PCWSTR Source)
{
    if (Source == nullptr) {
        *Destination = UNICODE_STRING{0, 0, nullptr};
        return;
    }
    std::size_t bytes = std::char_traits<WCHAR>::length(Source) * sizeof(WCHAR);
    // A longer text is described by its first 0xFFFC bytes only, so MaximumLength is at most
    // 0xFFFE.
    bytes = std::min<std::size_t>(bytes, kMaxCountedBytes - sizeof(WCHAR));
    Destination->Length = static_cast<USHORT>(bytes);
    Destination->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
    Destination->Buffer = const_cast<PWCH>(Source);
}

// Copies as much as the destination holds, rounded down to whole characters: Source Length 10 into
// MaximumLength 7 copies 6 bytes (three characters) and writes no NUL, since 6 + 2 exceeds 7. A
// null source or buffer just empties the destination.
void RtlCopyUnicodeString(PUNICODE_STRING Destination, PCUNICODE_STRING Source)
{
    if (Source == nullptr || Source->Buffer == nullptr) {
        Destination->Length = 0;
        return;
    }
    const USHORT bytes = std::min(Source->Length, Destination->MaximumLength);
    const USHORT even = static_cast<USHORT>(bytes & ~1u);
    if (even != 0) {
        std::memmove(Destination->Buffer, Source->Buffer, even);
    }
    Destination->Length = even;
    // The kernel terminates the copy when there is room for it.
    if (Destination->Length + sizeof(WCHAR) <= Destination->MaximumLength) {
        Destination->Buffer[Destination->Length / sizeof(WCHAR)] = u'\0';
    }
}

// Returns the difference of the first unequal code units (after ASCII upcasing when asked), else
// the difference of the lengths in characters, so "ab" against "abc" gives -1.
LONG RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                             BOOLEAN CaseInSensitive)
{
    const std::size_t n1 = Chars(String1);
    const std::size_t n2 = Chars(String2);
    const std::size_t n = std::min(n1, n2);
    for (std::size_t i = 0; i < n; ++i) {
        WCHAR a = String1->Buffer[i];
        WCHAR b = String2->Buffer[i];
        if (CaseInSensitive) {
            a = UpcaseAscii(a);
            b = UpcaseAscii(b);
        }
        if (a != b) {
            return static_cast<LONG>(a) - static_cast<LONG>(b);
        }
    }
    return static_cast<LONG>(n1) - static_cast<LONG>(n2);
}

BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                              BOOLEAN CaseInSensitive)
{
    // Unequal byte lengths can never compare equal, so the character loop is skipped.
    if (String1->Length != String2->Length) {
        return FALSE;
    }
    return RtlCompareUnicodeString(String1, String2, CaseInSensitive) == 0 ? TRUE : FALSE;
}

// When the sum would exceed MaximumLength nothing is copied and Destination is untouched; an empty
// Source succeeds even into a full buffer. memmove allows Source to overlap Destination.
NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, PCUNICODE_STRING Source)
{
    if (Source == nullptr || Source->Length == 0) {
        return STATUS_SUCCESS;
    }
    if (static_cast<std::size_t>(Destination->Length) + Source->Length > Destination->MaximumLength) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    std::memmove(reinterpret_cast<UCHAR*>(Destination->Buffer) + Destination->Length, Source->Buffer,
                 Source->Length);
    Destination->Length = static_cast<USHORT>(Destination->Length + Source->Length);
    if (Destination->Length + sizeof(WCHAR) <= Destination->MaximumLength) {
        Destination->Buffer[Destination->Length / sizeof(WCHAR)] = u'\0';
    }
    return STATUS_SUCCESS;
}

// A null Source becomes an empty counted string, so appending it succeeds and changes nothing.
NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source)
{
    UNICODE_STRING source;
    RtlInitUnicodeString(&source, Source);
    return RtlAppendUnicodeStringToString(Destination, &source);
}

BOOLEAN NlsMbCodePageTag = FALSE;

// One byte per character plus the NUL, matching the conversion below, which never emits more than
// one byte per code unit.
ULONG RtlxUnicodeStringToAnsiSize(PCUNICODE_STRING Source)
{
    return static_cast<ULONG>(Chars(Source) + 1);
}

// Each code unit up to 0xFF becomes that byte and any other becomes '?'. Counts that with the NUL
// exceed a USHORT are rejected before anything is written. An allocated buffer comes from calloc
// and is released by RtlFreeAnsiString.
NTSTATUS RtlUnicodeStringToAnsiString(PANSI_STRING Destination, PCUNICODE_STRING Source,
                                      BOOLEAN AllocateDestinationString)
{
    const std::size_t chars = Chars(Source);
    if (chars + 1 > 0xFFFF) {
        return STATUS_INVALID_PARAMETER;
    }
    if (AllocateDestinationString) {
        Destination->Buffer = static_cast<PCHAR>(std::calloc(chars + 1, 1));
        if (Destination->Buffer == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        Destination->MaximumLength = static_cast<USHORT>(chars + 1);
    } else if (chars + 1 > Destination->MaximumLength) {
        // The kernel converts what fits and reports the overflow.
        const std::size_t fit = Destination->MaximumLength == 0 ? 0 : Destination->MaximumLength - 1u;
        // Truncating path, e.g. MaximumLength 4 and six characters: three are converted, a NUL
        // goes in the fourth byte, Length becomes 3 and STATUS_BUFFER_OVERFLOW is returned.
        for (std::size_t i = 0; i < fit; ++i) {
            const WCHAR c = Source->Buffer[i];
            Destination->Buffer[i] = c <= 0xFF ? static_cast<CHAR>(c) : '?';
        }
        if (Destination->MaximumLength != 0) {
            Destination->Buffer[fit] = '\0';
        }
        Destination->Length = static_cast<USHORT>(fit);
        return STATUS_BUFFER_OVERFLOW;
    }
    for (std::size_t i = 0; i < chars; ++i) {
        const WCHAR c = Source->Buffer[i];
        Destination->Buffer[i] = c <= 0xFF ? static_cast<CHAR>(c) : '?';
    }
    Destination->Buffer[chars] = '\0';
    Destination->Length = static_cast<USHORT>(chars);
    return STATUS_SUCCESS;
}

// Pairs with the calloc above; clearing the fields makes a second call free a null pointer, which
// does nothing.
void RtlFreeAnsiString(PANSI_STRING AnsiString)
{
    std::free(AnsiString->Buffer);
    AnsiString->Buffer = nullptr;
    AnsiString->Length = 0;
    AnsiString->MaximumLength = 0;
}

namespace platform {

// Walks Format once, taking one argument per conversion in order. The first error (missing
// argument, unknown conversion, argument of the wrong kind) stops the walk with
// STATUS_INVALID_PARAMETER, keeping what was already written; Written counts the characters
// stored, with no terminator added here.
NTSTATUS FormatWide(std::span<WCHAR> Destination, PCWSTR Format, std::span<const FormatArg> Args,
                    std::size_t* Written)
{
    BoundedOutput out(Destination);
    std::size_t next = 0;
    NTSTATUS status = STATUS_SUCCESS;
    const WCHAR* p = Format;
    while (*p != u'\0' && NT_SUCCESS(status)) {
        if (*p != u'%') {
            out.Put(*p++);
            continue;
        }
        ++p;
        // "%%" emits one percent sign and uses no argument.
        if (*p == u'%') {
            out.Put(*p++);
            continue;
        }
        Spec spec;
        // Flags may repeat in any order; a leading 0 is taken here, so "%05d" is zero pad with
        // width 5.
        for (;; ++p) {
            if (*p == u'-') {
                spec.LeftAlign = true;
            } else if (*p == u'0') {
                spec.ZeroPad = true;
            } else {
                break;
            }
        }
        while (*p >= u'0' && *p <= u'9') {
            spec.Width = spec.Width * 10 + static_cast<std::size_t>(*p++ - u'0');
        }
        // Precision is parsed for every conversion but only limits how many characters %s and %S
        // take.
        if (*p == u'.') {
            ++p;
            spec.HasPrecision = true;
            while (*p >= u'0' && *p <= u'9') {
                spec.Precision = spec.Precision * 10 + static_cast<std::size_t>(*p++ - u'0');
            }
        }
        // I64 and ll mean 64 bits; l means 32 bits and a wide string; w only a wide string; h
        // means 16 bits and a narrow string. The two-letter ll is tested before l.
        if (p[0] == u'I' && p[1] == u'6' && p[2] == u'4') {
            spec.Size = Spec::LongLong;
            p += 3;
        } else if (p[0] == u'l' && p[1] == u'l') {
            spec.Size = Spec::LongLong;
            p += 2;
        } else if (*p == u'l') {
            spec.Size = Spec::Long;
            spec.Wide = true;
            ++p;
        } else if (*p == u'w') {
            spec.Wide = true;
            ++p;
        } else if (*p == u'h') {
            spec.Size = Spec::Short;
            spec.Narrow = true;
            ++p;
        }
        const WCHAR conversion = *p;
        // A format ending after the percent or a conversion with no argument left fails the whole
        // call.
        if (conversion == u'\0' || next >= Args.size()) {
            status = STATUS_INVALID_PARAMETER;
            break;
        }
        ++p;
        const FormatArg& arg = Args[next++];
        switch (conversion) {
        case u'd':
        case u'i': {
            long long value = 0;
            // Either integer kind is accepted; an unsigned value is reinterpreted as signed before
            // it is cut to size.
            if (const auto* s = std::get_if<long long>(&arg)) {
                value = TruncateSigned(*s, spec);
            } else if (const auto* u = std::get_if<unsigned long long>(&arg)) {
                value = TruncateSigned(static_cast<long long>(*u), spec);
            } else {
                status = STATUS_INVALID_PARAMETER;
                break;
            }
            // The magnitude is taken in unsigned arithmetic, so the most negative 64-bit value is
            // negated without signed overflow.
            const unsigned long long magnitude =
                value < 0 ? 0ull - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
            std::u16string body = FormatUnsigned(magnitude, 10, false);
            if (value < 0) {
                body.insert(body.begin(), u'-');
            }
            PutPadded(out, spec, body, true);
            break;
        }
        case u'u':
        case u'x':
        case u'X': {
            unsigned long long value = 0;
            // A negative signed argument is reinterpreted, so %x of -1 prints "ffffffff" after the
            // 32-bit cut.
            if (const auto* s = std::get_if<long long>(&arg)) {
                value = Truncate(static_cast<unsigned long long>(*s), spec);
            } else if (const auto* u = std::get_if<unsigned long long>(&arg)) {
                value = Truncate(*u, spec);
            } else {
                status = STATUS_INVALID_PARAMETER;
                break;
            }
            PutPadded(out, spec,
                      FormatUnsigned(value, conversion == u'u' ? 10 : 16, conversion == u'X'), true);
            break;
        }
        // %c stores the low 16 bits of the integer as one code unit; the result is padded like
        // text, never with zeros.
        case u'c': {
            WCHAR c = 0;
            if (const auto* s = std::get_if<long long>(&arg)) {
                c = static_cast<WCHAR>(*s);
            } else if (const auto* u = std::get_if<unsigned long long>(&arg)) {
                c = static_cast<WCHAR>(*u);
            } else {
                status = STATUS_INVALID_PARAMETER;
                break;
            }
            PutPadded(out, spec, std::u16string_view(&c, 1), false);
            break;
        }
        case u's':
        case u'S': {
            // In a wide format %s is wide and %S narrow; h and w/l force the kind.
            const bool narrow = spec.Narrow || (conversion == u'S' && !spec.Wide);
            std::u16string body;
            if (narrow) {
                const auto* text = std::get_if<const char*>(&arg);
                if (text == nullptr) {
                    status = STATUS_INVALID_PARAMETER;
                    break;
                }
                // A null string pointer prints "(null)", which precision can also shorten.
                const char* s = *text != nullptr ? *text : "(null)";
                for (; *s != '\0' && (!spec.HasPrecision || body.size() < spec.Precision); ++s) {
                    // Each byte becomes the code unit of the same value, so narrow text is read as
                    // Latin-1.
                    body.push_back(static_cast<WCHAR>(static_cast<unsigned char>(*s)));
                }
            } else {
                const auto* text = std::get_if<const WCHAR*>(&arg);
                if (text == nullptr) {
                    status = STATUS_INVALID_PARAMETER;
                    break;
                }
                const WCHAR* s = *text != nullptr ? *text : u"(null)";
                for (; *s != u'\0' && (!spec.HasPrecision || body.size() < spec.Precision); ++s) {
                    body.push_back(*s);
                }
            }
            PutPadded(out, spec, body, false);
            break;
        }
        default:
            status = STATUS_INVALID_PARAMETER;
            break;
        }
    }
    *Written = out.Used();
    // Overflow is reported only when parsing succeeded; an invalid parameter takes precedence.
    if (NT_SUCCESS(status) && out.Overflow()) {
        status = STATUS_BUFFER_OVERFLOW;
    }
    return status;
}

// Bytes that start no valid sequence, and continuation bytes standing alone, each become U+FFFD. A
// sequence cut off by the end consumes only its lead byte; one broken by a non-continuation byte
// consumes the bytes before that byte, which is then decoded afresh.
std::u16string Utf8ToUtf16(std::string_view text)
{
    std::u16string result;
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        char32_t code = 0xFFFD;
        std::size_t length = 1;
        if (byte < 0x80) {
            code = byte;
        } else if ((byte & 0xE0) == 0xC0) {
            length = 2;
        } else if ((byte & 0xF0) == 0xE0) {
            length = 3;
        } else if ((byte & 0xF8) == 0xF0) {
            length = 4;
        }
        if (length > 1) {
            if (i + length > text.size()) {
                length = 1;
            } else {
                // Keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three,
                // 0x07 for four.
                code = byte & (0x7F >> length);
                for (std::size_t k = 1; k < length; ++k) {
                    const auto next = static_cast<unsigned char>(text[i + k]);
                    if ((next & 0xC0) != 0x80) {
                        code = 0xFFFD;
                        length = k;
                        break;
                    }
                    code = (code << 6) | (next & 0x3F);
                }
            }
        }
        i += length;
        // Supplementary characters become surrogate pairs: U+1F600 leaves 0xF600 after subtracting
        // 0x10000, giving 0xD83D and 0xDE00.
        if (code >= 0x10000 && code <= 0x10FFFF) {
            code -= 0x10000;
            result.push_back(static_cast<WCHAR>(0xD800 + (code >> 10)));
            result.push_back(static_cast<WCHAR>(0xDC00 + (code & 0x3FF)));
        } else if (code > 0x10FFFF) {
            result.push_back(u'\uFFFD');
        } else {
            result.push_back(static_cast<WCHAR>(code));
        }
    }
    return result;
}

// A high surrogate followed by a low one is combined, e.g. D83D DE00 gives U+1F600, written as F0
// 9F 98 80; any unpaired surrogate becomes U+FFFD, written as EF BF BD.
std::string Utf16ToUtf8(std::u16string_view text)
{
    std::string result;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t code = text[i];
        if (code >= 0xD800 && code <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            code = 0x10000 + ((code - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (code >= 0xD800 && code <= 0xDFFF) {
            code = 0xFFFD;
        }
        if (code < 0x80) {
            result.push_back(static_cast<char>(code));
        } else if (code < 0x800) {
            result.push_back(static_cast<char>(0xC0 | (code >> 6)));
            result.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else if (code < 0x10000) {
            result.push_back(static_cast<char>(0xE0 | (code >> 12)));
            result.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            result.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else {
            result.push_back(static_cast<char>(0xF0 | (code >> 18)));
            result.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
            result.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            result.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        }
    }
    return result;
}

// The view aliases Buffer and lasts only as long as it does; a null Buffer gives an empty view,
// and an odd trailing byte of Length is ignored.
std::u16string_view View(const UNICODE_STRING& text)
{
    if (text.Buffer == nullptr) {
        return {};
    }
    return std::u16string_view(text.Buffer, text.Length / sizeof(WCHAR));
}

} // namespace platform
